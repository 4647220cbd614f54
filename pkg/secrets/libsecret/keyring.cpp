// The desktop keyring through libsecret. Each call talks to the Secret Service over a
// private connection to the session bus, made for that call and closed after it:
//  - nothing is cached between calls, so a keyring started (or a bus replaced) later is
//    found, and several threads can call at once;
//  - the connection is not the process's shared session bus connection, whose loss would
//    end the whole process;
//  - a timer bounds the call: it cancels the pending D-Bus traffic and closes the
//    connection, so a missing, locked or stuck service cannot hang the caller.
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "pkg/rt/text.hpp"
#include "pkg/secrets/libsecret/keyring.hpp"

// libsecret's SecretService always binds itself to the shared session bus connection
// while it is being constructed. This subclass puts it back on the connection it was given
// ("g-connection"), which is still possible at that point because the proxy has not
// connected anywhere yet.
extern "C" {
typedef struct {
  SecretService Parent;
} TwService;
typedef struct {
  SecretServiceClass ParentClass;
} TwServiceClass;
}
G_DEFINE_TYPE(TwService, tw_service, SECRET_TYPE_SERVICE)

static GObject* TwServiceConstructor(GType type, guint n, GObjectConstructParam* params) {
  GObject* obj = G_OBJECT_CLASS(tw_service_parent_class)->constructor(type, n, params);
  g_object_set(obj, "g-bus-type", G_BUS_TYPE_NONE, nullptr);
  return obj;
}
static void tw_service_class_init(TwServiceClass* klass) { G_OBJECT_CLASS(klass)->constructor = TwServiceConstructor; }
static void tw_service_init(TwService*) {}

namespace secrets::libsecret {

namespace {

const SecretSchema* Schema() {
  static const SecretSchema S = {
      "com.velmora.tarnwick.Password",
      // Entries are found by service and user alone, whoever stored them.
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &S;
}

struct GErrorPtr {
  GError* E = nullptr;
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (E) g_error_free(E);
  }
  GError** Out() { return &E; }
};

struct Attributes {
  GHashTable* T;
  Attributes(const std::string& service, const std::string& user)
      : T(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(T, g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(T, g_strdup("user"), g_strdup(user.c_str()));
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(T); }
};

// One keyring call: its own main context, its own bus connection, its own deadline.
class Call {
 public:
  explicit Call(std::chrono::milliseconds timeout)
      : timeout_(timeout), ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {
    // Signal subscriptions of the proxy land in this context instead of the process's
    // default one, and go away with it.
    g_main_context_push_thread_default(ctx_);
    timer_ = std::jthread([this](std::stop_token st) { Watch(st); });
  }

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  ~Call() {
    timer_.request_stop();
    timer_.join();
    if (service_) g_object_unref(service_);
    if (conn_) g_object_unref(conn_);
    // Deferred destroy notifications of the proxy's subscriptions; bounded for safety.
    for (int i = 0; i < 100 && g_main_context_iteration(ctx_, FALSE); i++) {
    }
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
    g_object_unref(cancel_);
  }

  GCancellable* Cancellable() const { return cancel_; }

  // Connects to the session bus and makes the Secret Service proxy.
  rt::Error Open() {
    GErrorPtr err;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel_, err.Out());
    if (!address) return Fail(err.E);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_, err.Out());
    g_free(address);
    if (!conn) return Fail(err.E);
    {
      std::lock_guard lk(mu_);
      conn_ = conn;
      if (fired_) return Fail(nullptr);
    }
    auto* obj = g_initable_new(tw_service_get_type(), cancel_, err.Out(), "g-connection", conn_, "flags", SECRET_SERVICE_NONE,
                               nullptr);
    if (!obj) return Fail(err.E);
    service_ = SECRET_SERVICE(obj);
    return {};
  }

  SecretService* Service() const { return service_; }

  // The error of a failed step; a step cut short by the deadline reports the deadline.
  rt::Error Fail(GError* e) {
    {
      std::lock_guard lk(mu_);
      if (fired_)
        return rt::Error(fmt::format("secrets: no answer from the secret service within {}",
                                     rt::duration_text(timeout_)),
                         rt::ErrTimeout);
    }
    if (!e) return rt::Error("secrets: secret service call failed");
    if (g_dbus_error_is_remote_error(e)) g_dbus_error_strip_remote_error(e);
    return rt::Error(std::string("secrets: ") + e->message);
  }

 private:
  void Watch(std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, st, timeout_, [] { return false; });
    if (st.stop_requested()) return;
    GDBusConnection* conn = nullptr;
    {
      std::lock_guard g(mu_);
      fired_ = true;
      if (conn_) conn = G_DBUS_CONNECTION(g_object_ref(conn_));
    }
    g_cancellable_cancel(cancel_);
    if (conn) {
      // Cancelling does not reach everything libsecret has in flight (a prompt's Dismiss
      // call waits on the service); a closed connection fails all of it at once.
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
  }

  std::chrono::milliseconds timeout_;
  GMainContext* ctx_;
  GCancellable* cancel_;
  std::mutex mu_;
  bool fired_ = false;
  GDBusConnection* conn_ = nullptr;
  SecretService* service_ = nullptr;
  std::jthread timer_;
};

rt::Error Set(std::chrono::milliseconds timeout, const std::string& service, const std::string& user,
              const std::string& password) {
  Call call(timeout);
  if (auto err = call.Open()) return err;
  Attributes attrs(service, user);
  SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  auto label = service + ": " + user;
  GErrorPtr err;
  gboolean ok = secret_service_store_sync(call.Service(), Schema(), attrs.T, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          value, call.Cancellable(), err.Out());
  secret_value_unref(value);
  if (!ok) return call.Fail(err.E);
  return {};
}

rt::Result<std::string> Get(std::chrono::milliseconds timeout, const std::string& service, const std::string& user) {
  Call call(timeout);
  if (auto err = call.Open()) return rt::fail(err);
  Attributes attrs(service, user);
  GErrorPtr err;
  SecretValue* value = secret_service_lookup_sync(call.Service(), Schema(), attrs.T, call.Cancellable(), err.Out());
  if (!value) {
    if (err.E) return rt::fail(call.Fail(err.E));
    return rt::fail(ErrNotFound);
  }
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  std::string password(data ? data : "", data ? len : 0);
  secret_value_unref(value);
  return password;
}

rt::Error Delete(std::chrono::milliseconds timeout, const std::string& service, const std::string& user) {
  Call call(timeout);
  if (auto err = call.Open()) return err;
  Attributes attrs(service, user);
  GErrorPtr err;
  if (!secret_service_clear_sync(call.Service(), Schema(), attrs.T, call.Cancellable(), err.Out())) {
    if (err.E) return call.Fail(err.E);
    return ErrNotFound;
  }
  return {};
}

}  // namespace

const KeyringCalls Calls = {Delete, Get, Set};

}  // namespace secrets::libsecret

namespace secrets {

rt::Result<const KeyringCalls*> OpenKeyring() { return &libsecret::Calls; }

}  // namespace secrets
