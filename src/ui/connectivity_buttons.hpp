// The settings window's two Test buttons: the Cloudflare proxy's and the Worker's. Each probes
// off the GUI thread, shows its progress meanwhile and ends with a result box over its window.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "tray/connectivity.hpp"
#include "tray/owned_threads.hpp"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QWidget;

namespace corvane::ui {

/// The blocking probes behind the Test buttons, replaceable in tests. Each runs on a thread of
/// its own and ends early, with what it has, when its stop token is asked to stop.
struct ConnectivityProbes {
  using Domains = std::vector<std::string>;
  using Progress = tray::ProbeProgress;
  std::function<tray::MultiDomainResult(const Domains&, std::stop_token, const Progress&)> cfproxy_multi =
      [](const Domains& domains, std::stop_token stop, const Progress& progress) {
        return tray::run_cfproxy_multi_test(domains, {.stop = std::move(stop)}, progress);
      };
  std::function<tray::MultiDomainResult(const Domains&, std::stop_token, const Progress&)> cfworker_multi =
      [](const Domains& domains, std::stop_token stop, const Progress& progress) {
        return tray::run_cfworker_multi_test(domains, {.stop = std::move(stop)}, progress);
      };
  std::function<tray::AutoTestResult(const Domains&, std::stop_token, const Progress&)> cfproxy_auto =
      [](const Domains& domains, std::stop_token stop, const Progress& progress) {
        return tray::run_cfproxy_auto_test(domains, {.stop = std::move(stop)}, progress);
      };
  /// A copy of the proxy's current Cloudflare domain pool.
  std::function<std::vector<std::string>()> domain_pool;
  /// The run's threads the probes go on, so they outlive the window that started them and end
  /// with the run. Without it the Test buttons do nothing.
  tray::OwnedThreads* threads = nullptr;
};

/// Makes `button` an idle Test button ("button.test"). GUI thread.
void init_test_button(QPushButton* button);
/// The caption of the button's state: "button.test", or "button.test_loading" while it tests.
void set_test_caption(QPushButton* button);
/// The Worker's Test button is usable while idle and while `entry` names a domain.
void update_worker_button(QPushButton* button, const QLineEdit* entry);

/// The Test buttons' handlers: the probes run on a thread of `probes.threads`, the button
/// shows "button.test_loading" and is disabled meanwhile, and the result box and the button's
/// return to idle are posted to the GUI thread (a button gone with its window is left alone;
/// the box still shows). The proxy's button probes the user's own domain when its box is ticked
/// and names one, else the proxy's pool. GUI thread.
void on_cf_test(QPushButton* button, const QCheckBox* user_domain_enabled, const QLineEdit* user_domain,
                const ConnectivityProbes& probes);
void on_cfworker_test(QPushButton* button, QLineEdit* worker_domain, const ConnectivityProbes& probes);

}  // namespace corvane::ui
