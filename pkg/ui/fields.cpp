/*
 * Builds the widget for one provider-specific profile field from its FieldSpec. NewField picks a
 * combo box for a choice, a check box for a bool, and a line edit for every other kind, masking
 * the echo for a password. Each wrapper names its widget "field:" plus the spec key and forwards
 * the toolkit's change signal to the caller's callback. It also converts between the widget's
 * state and the string form a profile stores. The hook is connected before the default is applied,
 * so the callback fires for a default that differs from the widget's blank start.
 */
#include "pkg/ui/fields.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

#include <algorithm>

namespace ui {

namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

class TextField final : public FieldWidget {
 public:
  // A non-empty default changes the text and so fires the callback; an empty default leaves the
  // text as it was and fires nothing.
  TextField(const core::FieldSpec& spec, const std::function<void()>& changed) : edit_(new QLineEdit) {
    edit_->setObjectName(Q("field:" + spec.Key));
    if (spec.Kind == core::FieldPassword) edit_->setEchoMode(QLineEdit::Password);
    QObject::connect(edit_, &QLineEdit::textChanged, edit_, [changed] { changed(); });
    edit_->setText(Q(spec.Default));
  }
  void Disable(bool d) override { edit_->setDisabled(d); }
  QWidget* Object() override { return edit_; }
  void SetValue(const std::string& v) override { edit_->setText(Q(v)); }
  std::string Value() const override { return edit_->text().toStdString(); }

 private:
  QLineEdit* edit_;
};

class BoolField final : public FieldWidget {
 public:
  // Only a default of exactly "true" starts checked; any other text, "True" or "1" included,
  // starts unchecked and fires no toggle.
  BoolField(const core::FieldSpec& spec, const std::function<void()>& changed) : box_(new QCheckBox) {
    box_->setObjectName(Q("field:" + spec.Key));
    QObject::connect(box_, &QCheckBox::toggled, box_, [changed] { changed(); });
    box_->setChecked(spec.Default == "true");
  }
  void Disable(bool d) override { box_->setDisabled(d); }
  QWidget* Object() override { return box_; }
  // Same rule as the default: anything but exactly "true" unchecks.
  void SetValue(const std::string& v) override { box_->setChecked(v == "true"); }
  std::string Value() const override { return box_->isChecked() ? "true" : "false"; }

 private:
  QCheckBox* box_;
};

class ChoiceField final : public FieldWidget {
 public:
  // QComboBox selects index 0 when its first item is added, so the index is forced back to -1
  // before connecting. The placeholder then shows, and selecting the default counts as a change.
  ChoiceField(const core::FieldSpec& spec, const std::function<void()>& changed) : sel_(new QComboBox) {
    sel_->setObjectName(Q("field:" + spec.Key));
    sel_->setPlaceholderText(QStringLiteral("(Select one)"));
    for (auto& c : spec.Choices) sel_->addItem(Q(c));
    sel_->setCurrentIndex(-1);
    QObject::connect(sel_, &QComboBox::currentIndexChanged, sel_, [changed] { changed(); });
    auto& ch = spec.Choices;
    // With choices {"a","b"}, default "b" selects index 1, no default selects "a", and default "c"
    // leaves index -1, so Value() is "".
    if (!spec.Default.empty()) {
      auto it = std::find(ch.begin(), ch.end(), spec.Default);
      if (it != ch.end()) sel_->setCurrentIndex(static_cast<int>(it - ch.begin()));
    } else if (!ch.empty()) {
      sel_->setCurrentIndex(0);
    }
  }
  void Disable(bool d) override { sel_->setDisabled(d); }
  QWidget* Object() override { return sel_; }
  // Only an exact match is taken; any other value keeps the current selection.
  void SetValue(const std::string& v) override {
    int i = sel_->findText(Q(v), Qt::MatchExactly);
    if (i >= 0) sel_->setCurrentIndex(i);
  }
  // Empty while the placeholder is shown, so an unselected choice never reads as its first item.
  std::string Value() const override { return sel_->currentIndex() < 0 ? "" : sel_->currentText().toStdString(); }

 private:
  QComboBox* sel_;
};

}  // namespace

// Kinds other than choice and bool, password included, fall through to a text entry.
std::unique_ptr<FieldWidget> NewField(const core::FieldSpec& spec, const std::function<void()>& changed) {
  if (spec.Kind == core::FieldChoice) return std::make_unique<ChoiceField>(spec, changed);
  if (spec.Kind == core::FieldBool) return std::make_unique<BoolField>(spec, changed);
  return std::make_unique<TextField>(spec, changed);
}

}  // namespace ui
