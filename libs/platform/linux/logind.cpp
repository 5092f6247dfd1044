#include "platform/linux/logind.h"

#include <gio/gio.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/thread_name.h"
#include "platform/power_delivery.h"

namespace kesu::platform::linux_backend {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";
// logind answers at once; a bus that hangs must not hold the start-up for D-Bus's 25 s.
constexpr int kCallTimeoutMs = 5000;

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Bus = std::unique_ptr<GDBusConnection, Unref>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

Bus system_bus() {
  GError* error = nullptr;
  Bus bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error));
  g_clear_error(&error);
  return bus;
}

Variant call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
             GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(bus, kLogind, path, interface, method, parameters,
                                            G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                            kCallTimeoutMs, nullptr, &error));
  g_clear_error(&error);
  return reply;
}

}  // namespace

bool owns_console(const SessionFacts& session) {
  return session.active && !session.remote && !session.seat.empty() &&
         (session.type == "x11" || session.type == "wayland");
}

session_info::ConsoleSession logind_console_session() {
  using session_info::ConsoleSession;
  Bus bus = system_bus();
  if (!bus) return ConsoleSession::no;
  Variant found = call(bus.get(), kManagerPath, kManager, "GetSessionByPID",
                       g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)");
  if (!found) return ConsoleSession::no;
  const gchar* path = nullptr;
  g_variant_get(found.get(), "(&o)", &path);
  Variant all = call(bus.get(), path, "org.freedesktop.DBus.Properties", "GetAll",
                     g_variant_new("(s)", kSession), "(a{sv})");
  if (!all) return ConsoleSession::no;
  Variant properties(g_variant_get_child_value(all.get(), 0));
  SessionFacts facts;
  gboolean flag = FALSE;
  // A property missing or of another type leaves the fact at its refusing default.
  if (g_variant_lookup(properties.get(), "Active", "b", &flag)) facts.active = flag;
  facts.remote = true;
  if (g_variant_lookup(properties.get(), "Remote", "b", &flag)) facts.remote = flag;
  const gchar* type = nullptr;
  if (g_variant_lookup(properties.get(), "Type", "&s", &type)) facts.type = type;
  const gchar* seat = nullptr;
  const gchar* seat_path = nullptr;
  if (g_variant_lookup(properties.get(), "Seat", "(&s&o)", &seat, &seat_path)) facts.seat = seat;
  return owns_console(facts) ? ConsoleSession::yes : ConsoleSession::no;
}

namespace {

// What the bus thread hands to the registering thread's run loop; the ids are counted on the bus
// thread alone.
struct PowerCore {
  std::shared_ptr<power::Delivery> delivery;
  power::NotificationId next_id = 0;

  void deliver(power::Message message) { delivery->post(message, ++next_id); }
};

// The signal arrives on a main context of the connection's own, iterated by its own thread, so
// that it reaches the registering thread's run loop whatever that thread waits on.
class LogindPower final : public power::Connection {
 public:
  LogindPower(Bus bus, std::shared_ptr<PowerCore> core)
      : bus_(std::move(bus)),
        core_(std::move(core)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_.get(), kLogind, kManager, "PrepareForSleep", kManagerPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &LogindPower::on_signal, new std::shared_ptr<PowerCore>(core_),
        [](gpointer data) { delete static_cast<std::shared_ptr<PowerCore>*>(data); });
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      base::set_current_thread_name("kesu-logind");
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~LogindPower() override {
    core_->delivery->close();
    g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_);
    // An idle source rather than g_main_loop_quit: a quit before the thread's run would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    // Lets the subscription's pending work and its user data go with the context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  std::shared_ptr<RunLoop::Source> run_loop_source() override { return core_->delivery->source; }
  [[nodiscard]] GDBusConnection* bus() const { return bus_.get(); }
  // logind goes on by itself once its delay inhibitors are released; this process takes none.
  void allow_power_change(power::NotificationId) override {}

 private:
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(parameters, "(b)", &start);
    (*static_cast<std::shared_ptr<PowerCore>*>(data))
        ->deliver(start ? power::Message::system_will_sleep
                        : power::Message::system_has_powered_on);
  }

  Bus bus_;
  std::shared_ptr<PowerCore> core_;
  GMainContext* context_;
  GMainLoop* loop_;
  guint subscription_ = 0;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<power::Connection> logind_power(power::Callback callback) {
  Bus bus = system_bus();
  if (!bus) return nullptr;
  auto core = std::make_shared<PowerCore>();
  core->delivery = power::Delivery::on_current_loop(std::move(callback));
  auto connection = std::make_unique<LogindPower>(std::move(bus), std::move(core));
  // A round trip after the subscription's match rule: once it returns the bus applies the rule,
  // so a sleep announced after registration is never missed.
  GError* error = nullptr;
  Variant id(g_dbus_connection_call_sync(
      connection->bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error));
  g_clear_error(&error);
  return connection;
}

}  // namespace kesu::platform::linux_backend
