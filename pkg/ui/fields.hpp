#pragma once
// One provider-specific profile field as a widget: an entry, a check box or a selector.
#include <functional>
#include <memory>
#include <string>

#include <QWidget>

#include "pkg/core/core.hpp"

namespace ui {

class FieldWidget {
 public:
  virtual ~FieldWidget() = default;
  virtual void Disable(bool disabled) = 0;
  virtual QWidget* Object() = 0;
  // Text as typed, "true"/"false", or a choice (a value that is no choice is ignored).
  virtual void SetValue(const std::string& v) = 0;
  virtual std::string Value() const = 0;
};

// The widget for `spec`, starting from its default; `changed` runs on every change, the
// initial value included. The widget belongs to the caller's layout once placed.
std::unique_ptr<FieldWidget> NewField(const core::FieldSpec& spec, const std::function<void()>& changed);

}  // namespace ui
