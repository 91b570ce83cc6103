#include "ui/tray_app.hpp"

#include <spdlog/logger.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QMetaObject>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include "base/logging.hpp"
#include "protocol/transport.hpp"
#include "tray/app_dir.hpp"
#include "tray/form_values.hpp"
#include "tray/ipv6_notice.hpp"
#include "tray/locale.hpp"
#include "tray/logging_setup.hpp"
#include "tray/proxy_link.hpp"
#include "tray/settings_schema.hpp"
#include "tray/stoppable_wait.hpp"
#include "tray/update_check.hpp"
#include "ui/clipboard.hpp"
#include "ui/first_run.hpp"
#include "ui/icon.hpp"
#include "ui/message_box.hpp"
#include "ui/qt_text.hpp"
#include "ui/theme.hpp"
#include "ui/tray_host.hpp"
#include "ui/ui_thread.hpp"
#include "upstream/balancer.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using tray::log;
using tray::status_line;
using tray::t;

TrayApp::TrayApp(tray::TraySettings config, tray::EmbeddedProxy& proxy, fs::path dir, TrayHooks hooks)
    : config_(std::move(config)), proxy_(proxy), dir_(std::move(dir)), hooks_(std::move(hooks)) {
  if (!hooks_.quit_loop) hooks_.quit_loop = [] { QCoreApplication::exit(0); };
  // A Wayland compositor refuses a selection whose serial is not of our latest input event.
  if (!hooks_.clipboard_needs_input)
    hooks_.clipboard_needs_input = [] { return QGuiApplication::platformName().startsWith(QStringLiteral("wayland")); };
}

TrayApp::~TrayApp() {
  stop_workers();
  status_window_.reset();
}

void TrayApp::stop_workers() {
  // An opener still watched is let go and a connectivity test cut short; restarts and settings
  // callers end by themselves.
  workers_.stop_and_join_all();
}

tray::TraySettings TrayApp::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

tray::TraySettings TrayApp::link_settings() const {
  return proxy_.running_settings().value_or(config());
}

bool TrayApp::restart_pending() const {
  const auto running = proxy_.running_settings();
  return running && tray::proxy_settings_changed(*running, config());
}

std::unique_ptr<QMenu> TrayApp::build_menu() {
  const tray::TraySettings settings = link_settings();
  menu_settings_ = settings;
  const tray::ProxyLink link = tray::ProxyLink::from_settings(settings);

  auto menu = std::make_unique<QMenu>();
  // Disabled: keyboard navigation passes over it, and activating the icon never runs it.
  QAction* status = menu->addAction(qs(menu_status_line()));
  status->setEnabled(false);
  connect(menu->addAction(qs(t("tray.status_window"))), &QAction::triggered, this, &TrayApp::show_status_window);
  menu->addSeparator();
  QAction* open = menu->addAction(qs(t("tray.open_telegram", {{"host", link.host}, {"port", link.port}})));
  connect(open, &QAction::triggered, this, &TrayApp::on_open_in_telegram);
  // The default item: the one activating the icon runs.
  QFont bold = open->font();
  bold.setBold(true);
  open->setFont(bold);
  connect(menu->addAction(qs(t("tray.copy_link"))), &QAction::triggered, this, &TrayApp::on_copy_link);
  menu->addSeparator();
  connect(menu->addAction(qs(t("tray.restart"))), &QAction::triggered, this, &TrayApp::on_restart);
  connect(menu->addAction(qs(t("tray.settings"))), &QAction::triggered, this, &TrayApp::on_edit_config);
  connect(menu->addAction(qs(t("tray.logs"))), &QAction::triggered, this, &TrayApp::on_open_logs);
  menu->addSeparator();
  connect(menu->addAction(qs(t("tray.exit"))), &QAction::triggered, this, &TrayApp::on_exit);
  return menu;
}

tray::ProxyStatus TrayApp::current_status() const {
  return hooks_.status ? hooks_.status() : proxy_.status();
}

std::string TrayApp::menu_status_line() const {
  const std::string line = status_line(current_status());
  return restart_pending() ? line + " — " + t("tray.restart_pending") : line;
}

void TrayApp::show_icon() {
  menu_ = build_menu();
  tray_icon_ = std::make_unique<QSystemTrayIcon>();
  icon_image_ = load_icon();
  tray_icon_->setContextMenu(menu_.get());
  // Needs tray_icon_, menu_ and icon_image_ in place. icon_shows_running_ is still empty, so this
  // first call sets the image whatever the proxy's state, before the icon is shown.
  refresh_status();
  status_timer_ = std::make_unique<QTimer>();
  connect(status_timer_.get(), &QTimer::timeout, this, &TrayApp::refresh_status);
  status_timer_->start(STATUS_INTERVAL);
  connect(tray_icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger) on_open_in_telegram();
  });
  tray_icon_->show();
}

void TrayApp::refresh_status() {
  if (!tray_icon_) return;
  // A restart (or a stop) changes what the menu's address item describes.
  if (menu_ && link_settings() != menu_settings_) {
    auto fresh = build_menu();
    tray_icon_->setContextMenu(fresh.get());
    menu_ = std::move(fresh);
  }
  const tray::ProxyStatus status = current_status();
  const QString line = qs(status_line(status));
  if (menu_ && !menu_->actions().isEmpty()) menu_->actions().front()->setText(qs(menu_status_line()));
  // The name first: some hosts show only the first line.
  tray_icon_->setToolTip(qs(t("app.name")) + "\n" + line);
  const bool running = status.state == ServiceState::running;
  if (icon_shows_running_ != running) {
    tray_icon_->setIcon(QIcon(QPixmap::fromImage(running ? icon_image_ : greyed_icon(icon_image_))));
    icon_shows_running_ = running;
  }
}

void TrayApp::replace_menu() {
  run_on_ui_thread([this] {
    if (!tray_icon_) return;
    auto fresh = build_menu();
    // The icon gets the new menu before the assignment below destroys the old one, so it is not
    // left pointing at a deleted menu.
    tray_icon_->setContextMenu(fresh.get());
    menu_ = std::move(fresh);
  });
}

void TrayApp::merge_config(const tray::TraySettings& saved) {
  {
    std::lock_guard lock(config_mutex_);
    for (const auto& [key, value] : saved.items()) config_[key] = value;
  }
  // Called outside the lock: build_menu calls config(), which locks the same non-recursive mutex.
  replace_menu();
}

void TrayApp::reshow_icon() {
  // Before show_icon there is no icon to show again, and after Exit the hidden icon must not come
  // back.
  if (!tray_icon_ || exiting_) return;
  log().info("Showing the tray icon again for the new tray host");
  tray_icon_->hide();
  tray_icon_->show();
}

void TrayApp::on_open_in_telegram() {
  open_in_telegram(true);
}

void TrayApp::open_in_telegram(bool wait_for_box, ActionSource source) {
  const tray::ProxyLink proxy_link = tray::ProxyLink::from_settings(link_settings());
  const std::string link = proxy_link.url();
  if (const std::string handler = hooks_.tg_handler ? hooks_.tg_handler() : ""; !handler.empty()) {
    log().info("Opening {} with {}", proxy_link.masked(), handler);
    const auto failure = hooks_.spawn(tray::DESKTOP_OPENER, {link});
    if (!failure) return;
    log().warn("Cannot start {}: {}", tray::DESKTOP_OPENER, *failure);
  }
  log().info("Copying {}", proxy_link.masked());
  if (wait_for_box && source == ActionSource::tray && hooks_.clipboard_needs_input()) {
    copy_from_box(link);
    return;
  }
  if (auto failure = put_on_clipboard(qs(link))) {
    log().error("Clipboard copy failed: {}", *failure);
    show_error(t("dialog.copy_fail", {{"error", *failure}}));
    return;
  }
  if (wait_for_box)
    show_info(t("dialog.copy_ok", {{"url", link}}));
  else
    show_info_nowait(t("dialog.copy_ok", {{"url", link}}));
}

void TrayApp::copy_link(ActionSource source) {
  const tray::ProxyLink proxy_link = tray::ProxyLink::from_settings(link_settings());
  const std::string link = proxy_link.url();
  log().info("Copying link: {}", proxy_link.masked());
  if (source == ActionSource::tray && hooks_.clipboard_needs_input()) {
    copy_from_box(link);
    return;
  }
  if (auto failure = put_on_clipboard(qs(link))) {
    log().error("Clipboard copy failed: {}", *failure);
    show_error(t("dialog.copy_fail", {{"error", *failure}}));
  }
}

void TrayApp::copy_from_box(const std::string& link) {
  if (!msgbox(BoxKind::copy, t("dialog.copy_press", {{"url", link}}))) {
    log().info("The link was not copied: its box was closed");
    return;
  }
  // The click on Copy is our latest input event: the clipboard takes the link with it.
  if (auto failure = put_on_clipboard(qs(link))) {
    log().error("Clipboard copy failed: {}", *failure);
    show_error(t("dialog.copy_fail", {{"error", *failure}}));
  }
}

void TrayApp::on_restart() {
  workers_.start([this, settings = config()](std::stop_token) {
    proxy_.restart_proxy(settings, [](const std::string& text) { show_error(text); });
  });
}

SettingsHost TrayApp::settings_host() {
  SettingsHost host;
  host.config = [this] { return config(); };
  host.merge_config = [this](const tray::TraySettings& saved) { merge_config(saved); };
  host.refresh_menu = [this] { replace_menu(); };
  host.restart_proxy = [this] { on_restart(); };
  host.config_file = dir_ / tray::CONFIG_FILE;
  host.probes.domain_pool = [] { return balancer.domains(); };
  host.probes.threads = &workers_;
  return host;
}

StatusWindowHost TrayApp::status_window_host() {
  StatusWindowHost host;
  host.snapshot = [this] {
    tray::StatusSnapshot snapshot = proxy_.snapshot();
    // Nothing runs and nothing failed: the address the next start listens on.
    if (snapshot.port <= 0) {
      const tray::TraySettings settings = config();
      snapshot.host = tray::setting::HOST.get(settings);
      snapshot.port = tray::setting::PORT.get(settings);
    }
    return snapshot;
  };
  host.start_proxy = [this] {
    workers_.start([this, settings = config()](std::stop_token) {
      proxy_.start_proxy(settings, [](const std::string& text) { show_error(text); });
    });
  };
  host.stop_proxy = [this] { workers_.start([this](std::stop_token) { proxy_.stop_proxy(); }); };
  host.restart_proxy = [this] { on_restart(); };
  host.config = [this] { return config(); };
  host.link_settings = [this] { return link_settings(); };
  host.merge_config = [this](const tray::TraySettings& saved) { merge_config(saved); };
  host.config_file = dir_ / tray::CONFIG_FILE;
  host.open_in_telegram = [this] { open_in_telegram(true, ActionSource::window); };
  host.copy_link = [this] { copy_link(ActionSource::window); };
  host.log_file = dir_ / tray::LOG_FILE;
  host.size_file = dir_ / tray::WINDOW_SIZE_FILE;
  host.threads = &workers_;
  host.may_close = [this] { return may_close_status_window(); };
  return host;
}

bool TrayApp::may_close_status_window() {
  if (tray_icon_ || exiting_) return true;
  if (owned_msgbox(status_window_.get(), BoxKind::question, t("dialog.close_no_tray"), t("app.name"))) {
    on_exit();
  } else {
    log().info("The status window closed; the proxy runs on without an icon or a window");
  }
  return true;
}

void TrayApp::show_status_window() {
  if (exiting_) return;
  // Its texts are those of the language it was built in; closed, it is built again in another.
  if (status_window_ && !status_window_->isVisible() && status_window_->language() != tray::code(tray::get_language()))
    status_window_.reset();
  if (!status_window_) status_window_ = std::make_unique<StatusWindow>(status_window_host());
  status_window_->present();
}

void TrayApp::on_edit_config() {
  // The window's caller waits until it closes; the tray's loop never does.
  workers_.start([host = settings_host()](std::stop_token) { edit_config_dialog(host); });
}

void TrayApp::on_open_logs() {
  const fs::path file = dir_ / tray::LOG_FILE;
  log().info("Opening log file: {}", file.string());
  std::error_code ignored;
  if (!fs::exists(file, ignored)) {
    show_info(t("dialog.log_not_found"));
    return;
  }
  // The opener is watched a few seconds for its exit status: off the GUI thread, which then
  // shows the box (a worker waiting for a box would hold up the app's end, which joins it).
  workers_.start([open = hooks_.open_watched, file](std::stop_token stop) {
    const auto failure = open(tray::DESKTOP_OPENER, {file.string()}, stop);
    if (!failure) return;
    std::string text;
    if (failure->not_started) {
      log().error("Cannot start {}: {}", tray::DESKTOP_OPENER, *failure->not_started);
      text = t("dialog.opener_failed", {{"program", tray::DESKTOP_OPENER}, {"error", *failure->not_started}});
    } else {
      log().error("{} could not open {}: exit status {}", tray::DESKTOP_OPENER, file.string(), failure->exit_status);
      text = t("dialog.opener_status", {{"program", tray::DESKTOP_OPENER},
                                        {"status", static_cast<long long>(failure->exit_status)},
                                        {"path", file.string()}});
    }
    post_to_ui([text] { show_error(text); });
  });
}

void TrayApp::on_exit() {
  if (exiting_.exchange(true)) {
    hooks_.end_now();
    return;
  }
  log().info("User requested exit");
  quit_ui();
  // Owned, so the timer never outlives the run: once the run has shut down and this object goes,
  // the timer is called off.
  force_exit_ = std::jthread([end_now = hooks_.end_now, delay = hooks_.force_exit_delay](std::stop_token stop) {
    if (!tray::wait_unless_stopped(stop, delay)) return;
    log().warn("Exit did not finish within {} ms; ending now", delay.count());
    log().flush();
    end_now();
  });
  if (tray_icon_) tray_icon_->hide();
  hooks_.quit_loop();
}

namespace {

// While it lives, a second start of the program raises the run's status window.
class RaiseOnSecondStart {
 public:
  RaiseOnSecondStart(tray::InstanceChannel* channel, TrayApp& app) : channel_(channel) {
    if (channel_ == nullptr) return;
    // Queued to the app, so that a call that comes as the app goes is dropped with it.
    channel_->on_raise([&app] {
      QMetaObject::invokeMethod(
          &app, [&app] { app.show_status_window(); }, Qt::QueuedConnection);
      return true;
    });
  }
  ~RaiseOnSecondStart() {
    if (channel_ != nullptr) channel_->on_raise({});
  }
  RaiseOnSecondStart(const RaiseOnSecondStart&) = delete;
  RaiseOnSecondStart& operator=(const RaiseOnSecondStart&) = delete;

 private:
  tray::InstanceChannel* channel_;
};

}  // namespace

void TrayRun::stop() {
  stop_requested_ = true;
  quit_ui();
  post_to_ui([] { QCoreApplication::exit(0); });
}

int TrayRun::run(const tray::TraySettings& config, tray::EmbeddedProxy& proxy, const fs::path& dir,
                 tray::InstanceChannel* second_starts) {
  TrayApp app(config, proxy, dir);
  const RaiseOnSecondStart raise(second_starts, app);
  // Boxes shown from now on wear the theme too.
  ensure_ui_thread(tray::setting::APPEARANCE.get(config));

  proxy.start_proxy(config, [](const std::string& text) { show_error(text); });

  tray::UpdatePrompt prompt{
      .is_exiting = [&app, this] { return app.exiting() || stop_requested_; },
      .ask_open = [](const std::string& text, const std::string& title) { return ask_yes_no(text, title); }};
  std::jthread update_check = steps_.start_update_check ? steps_.start_update_check(config, std::move(prompt))
                                                        : tray::maybe_notify_update(config, std::move(prompt), dir);

  if (!stop_requested_) {
    auto open = [&app] { app.open_in_telegram(false); };
    if (steps_.show_first_run)
      steps_.show_first_run(config, open);
    else
      show_first_run(config, dir, open);
  }

  std::jthread ipv6_warning =
      steps_.ipv6_warning ? steps_.ipv6_warning()
                          : tray::check_ipv6_warning(
                                [](const std::string& text, const std::string& title) { show_info(text, title); }, dir);

  // The first question Qt is asked about the tray comes only once a host is there, so that its
  // choice of protocol sees the host.
  const auto find_tray = steps_.find_tray ? steps_.find_tray : [] {
    return wait_for_tray_host() && QSystemTrayIcon::isSystemTrayAvailable();
  };
  const auto tray_ready = steps_.tray_ready ? steps_.tray_ready : [] {
    return tray_host_present() && QSystemTrayIcon::isSystemTrayAvailable();
  };
  const bool tray_found = !stop_requested_ && find_tray();
  SniWatcherFollower follower([&app] { app.reshow_icon(); }, nullptr);
  QTimer late_tray;
  if (stop_requested_) {
    // Nothing to show.
  } else if (tray_found) {
    app.show_icon();
    log().info("Tray icon running");
  } else {
    const tray::ProxyLink link = tray::ProxyLink::from_settings(config);
    log().error("No system tray found within {} s; the status window stands in for the icon; the proxy serves at {}",
                TRAY_HOST_WAIT.count() / 1000, link.masked());
    app.show_status_window();
    // A panel may still come (a session that starts it late, a shell restarted by hand).
    QObject::connect(&late_tray, &QTimer::timeout, [&] {
      if (app.exiting() || !tray_ready()) return;
      late_tray.stop();
      app.show_icon();
      log().info("A tray host appeared; Tray icon running");
    });
    late_tray.start(LATE_TRAY_POLL);
  }
  if (!stop_requested_ && !app.exiting()) QApplication::exec();

  // Boxes still waiting answer "no"; the threads below end without the user.
  quit_ui();
  if (update_check.joinable()) update_check.request_stop();
  // For good: restarts the menu or the settings asked for, still pausing or waiting their turn,
  // give up instead of starting the proxy again behind the exit.
  proxy.shut_down();
  // A connectivity test still probing is cut short (its result is no longer shown); the rest of
  // the run's workers end by themselves now.
  app.stop_workers();
  update_check = {};
  ipv6_warning = {};
  log().info("Tray app exited");
  return 0;
}

}  // namespace corvane::ui
