#include "ui/connectivity_buttons.hpp"

#include <spdlog/logger.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "base/logging.hpp"
#include "base/settings.hpp"
#include "tray/locale.hpp"
#include "ui/message_box.hpp"
#include "ui/qt_text.hpp"
#include "ui/ui_thread.hpp"

namespace corvane::ui {

using tray::t;

namespace {

// The property that marks a Test button as busy; its caption and enablement follow it.
constexpr const char* TESTING = "testing";

bool testing(const QPushButton* button) {
  return button->property(TESTING).toBool();
}

// The window a Test button's result box belongs to; none once the window has gone.
QWidget* window_of(const QPointer<QPushButton>& button) {
  return button ? button->window() : nullptr;
}

}  // namespace

void init_test_button(QPushButton* button) {
  button->setProperty(TESTING, false);
  set_test_caption(button);
}

void update_worker_button(QPushButton* button, const QLineEdit* entry) {
  button->setEnabled(!testing(button) && !coerce_domain_list(entry->text().toStdString()).empty());
}

void set_test_caption(QPushButton* button) {
  button->setText(qs(t(testing(button) ? "button.test_loading" : "button.test")));
}

namespace {

void begin_test(QPushButton* button) {
  button->setProperty(TESTING, true);
  set_test_caption(button);
  button->setEnabled(false);
}

// Probes done of the most there are, on the button while it tests: a silent endpoint takes a
// while per DC, and the caption shows the run moving.
tray::ProbeProgress test_progress(QPushButton* button) {
  return [button = QPointer(button)](size_t done, size_t total) {
    post_to_ui([button, done, total] {
      if (button && testing(button))
        button->setText(qs(t("button.test_progress",
                             {{"done", static_cast<long long>(done)}, {"total", static_cast<long long>(total)}})));
    });
  };
}

void end_test(QPushButton* button) {
  button->setProperty(TESTING, false);
  set_test_caption(button);
}

}  // namespace

void on_cf_test(QPushButton* button, const QCheckBox* user_domain_enabled, const QLineEdit* user_domain,
                const ConnectivityProbes& probes) {
  if (testing(button) || probes.threads == nullptr) return;
  std::vector<std::string> domains;
  if (user_domain_enabled->isChecked()) domains = coerce_domain_list(user_domain->text().toStdString());
  begin_test(button);
  probes.threads->start([button = QPointer(button), domains, probes](std::stop_token stop) {
    try {
      if (!domains.empty()) {
        tray::MultiDomainResult results = probes.cfproxy_multi(domains, stop, test_progress(button));
        post_to_ui([button, results = std::move(results)] {
          const tray::ResultBox box =
              tray::multi_connectivity_box(t("connectivity.cfproxy_title"), results, tray::TestedRoute::proxied_domain);
          show_info_nowait(box.message, box.title, window_of(button));
        });
      } else {
        const std::vector<std::string> pool = probes.domain_pool ? probes.domain_pool() : std::vector<std::string>{};
        tray::AutoTestResult result = probes.cfproxy_auto(pool, stop, test_progress(button));
        post_to_ui([button, result = std::move(result)] {
          const tray::ResultBox box =
              tray::connectivity_box(t("connectivity.cfproxy_title"), result.merged, result.working_domain.value_or(""),
                                     t("connectivity.cf_auto_fail"));
          show_info_nowait(box.message, box.title, window_of(button));
        });
      }
    } catch (...) {
      const std::string failure = logging::describe(std::current_exception());
      if (domains.empty())
        logging::proxy().error("CF proxy auto-test failed: {}", failure);
      else
        logging::proxy().error("CF proxy test failed: {}", failure);
    }
    post_to_ui([button] {
      if (!button) return;
      end_test(button);
      button->setEnabled(true);
    });
  });
}

void on_cfworker_test(QPushButton* button, QLineEdit* worker_domain, const ConnectivityProbes& probes) {
  if (testing(button) || probes.threads == nullptr) return;
  const std::vector<std::string> domains = coerce_domain_list(worker_domain->text().toStdString());
  if (domains.empty()) return;
  begin_test(button);
  probes.threads->start(
      [button = QPointer(button), entry = QPointer(worker_domain), domains, probes](std::stop_token stop) {
        try {
          tray::MultiDomainResult results = probes.cfworker_multi(domains, stop, test_progress(button));
          post_to_ui([button, results = std::move(results)] {
            const tray::ResultBox box =
                tray::multi_connectivity_box(t("connectivity.cfworker_title"), results, tray::TestedRoute::worker);
            show_info_nowait(box.message, box.title, window_of(button));
          });
        } catch (...) {
          logging::proxy().error("CF worker test failed: {}", logging::describe(std::current_exception()));
        }
        post_to_ui([button, entry] {
          if (!button) return;
          end_test(button);
          if (entry)
            update_worker_button(button, entry);
          else
            button->setEnabled(false);
        });
      });
}

}  // namespace corvane::ui
