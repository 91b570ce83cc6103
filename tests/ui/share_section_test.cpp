// The Share section, offscreen: its QR code read back by a decoder of its own (zbarimg, not our
// encoder's inverse) for the loopback and a LAN link, the picture's quiet zone and whole-pixel
// modules in both themes, and the network switch with every way it ends (boxes answered in
// advance).
#include "ui/share_section.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <string>
#include <vector>

#include "support/shell_output.hpp"
#include "support/temp_dir.hpp"
#include "support/ui_fixture.hpp"
#include "tray/locale.hpp"
#include "tray/settings_schema.hpp"
#include "ui/message_box.hpp"
#include "ui/qr_code.hpp"
#include "ui/status_window.hpp"
#include "ui/theme.hpp"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ScopedTempDir;

// The fixture's secret, for the links built outside it.
const std::string SECRET = "0123456789abcdef0123456789abcdef";
const std::string LAN_ADDRESS = "192.168.1.23";

std::string link_for(const std::string& host) {
  return "tg://proxy?server=" + host + "&port=1443&secret=dd" + SECRET;
}

// What zbarimg reads in `image`: each symbol's data on a line of its own.
std::string decode(const QImage& image, const fs::path& dir) {
  const fs::path file = dir / "qr.png";
  EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
  std::string text = testing::capture("zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + file.string() + "'");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST(QrCodeTest, ZbarimgReadsTheExactLink) {
  const ScopedTempDir temp("corvane-qr");
  const fs::path& dir = temp.path();
  const std::vector<std::string> links = {
      link_for("127.0.0.1"),
      link_for(LAN_ADDRESS),
      // The longest address and port, and the fake-TLS form with a long domain.
      "tg://proxy?server=255.255.255.255&port=65535&secret=dd" + SECRET,
      "tg://proxy?server=10.0.0.1&port=443&secret=ee" + SECRET + std::string(200, 'a') + ".example.com",
  };
  for (const std::string& link : links) {
    const auto modules = encode_qr(link);
    ASSERT_TRUE(modules) << link;
    // Down to the view's smallest module; readers need more than one pixel a module.
    for (const int pixels : {2, 3, 7}) EXPECT_EQ(decode(render_qr(*modules, pixels), dir), link) << pixels;
  }
}

TEST(QrCodeTest, TextsWithoutACode) {
  EXPECT_FALSE(encode_qr(""));
  EXPECT_TRUE(encode_qr(std::string(QR_TEXT_MAX, 'a')));
  EXPECT_FALSE(encode_qr(std::string(QR_TEXT_MAX + 1, 'a')));
}

TEST(QrCodeTest, ModuleSizeIsTheLargestWholeNumberThatFits) {
  struct Case {
    int modules, pixels, expected;
  };
  // 41 modules and the quiet zone make 49.
  for (const Case& c : {Case{41, 49, 1}, Case{41, 97, 1}, Case{41, 98, 2}, Case{41, 300, 6}, Case{41, 10, 1},
                        Case{21, 290, 10}, Case{0, 5, 1}})
    EXPECT_EQ(qr_module_pixels(c.modules, c.pixels), c.expected) << c.modules << " in " << c.pixels;
}

// The view's picture in light and in dark: white quiet zone, modules of whole pixels that match
// the code exactly, black on white in both.
TEST(QrCodeTest, ViewDrawsWholePixelModulesDarkOnLightInBothThemes) {
  for (const char* appearance : {"light", "dark"}) {
    apply_ui_appearance(appearance);
    QrCodeView view;
    view.set_text(link_for(LAN_ADDRESS));
    view.resize(300, 320);
    const QImage picture = view.image();
    const QrModules& modules = *view.modules();
    const int px = qr_module_pixels(modules.size, 300);
    ASSERT_EQ(picture.width(), (modules.size + 2 * QR_QUIET_ZONE) * px) << appearance;
    ASSERT_EQ(picture.height(), picture.width());
    int wrong = 0;
    for (int y = 0; y < picture.height(); ++y) {
      for (int x = 0; x < picture.width(); ++x) {
        const int mx = x / px - QR_QUIET_ZONE;
        const int my = y / px - QR_QUIET_ZONE;
        const bool inside = mx >= 0 && my >= 0 && mx < modules.size && my < modules.size;
        const QRgb expected = inside && modules.at(mx, my) ? qRgb(0, 0, 0) : qRgb(255, 255, 255);
        if ((picture.pixel(x, y) & 0xffffff) != (expected & 0xffffff)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << appearance;
  }
  apply_ui_appearance("light");
}

// The section on a fake tray: the run's settings (`settings_`), the file beside them, and what
// was asked of the tray.
class ShareSectionTest : public testing::UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    answer_ = true;
    set_box_responder([this](const BoxRequest& request) {
      boxes_.push_back(request);
      if (during_box_) during_box_();
      return answer_;
    });
  }

  ShareHost host() {
    ShareHost host;
    host.config = [this] { return settings_; };
    host.link_settings = [this] { return settings_; };
    host.merge_config = [this](const tray::TraySettings& saved) {
      ++merges_;
      for (const auto& [key, value] : saved.items()) settings_[key] = value;
    };
    host.restart_proxy = [this] { ++restarts_; };
    host.copy_link = [this] {
      ++copies_;
      if (!copy_text_.empty()) QGuiApplication::clipboard()->setText(QString::fromStdString(copy_text_));
    };
    host.open_in_telegram = [this] { ++opens_; };
    host.config_file = config_file();
    host.link_host = [](const std::string& listen) { return listen == "0.0.0.0" ? LAN_ADDRESS : listen; };
    return host;
  }

  fs::path config_file() const { return dir_ / "config.json"; }
  tray::TraySettings saved_file() const { return tray::parse_config(testing::read_text(config_file()), {}); }

  std::function<void()> during_box_;
  std::string copy_text_;  // what the tray's Copy puts on the clipboard; nothing when empty
  int merges_ = 0;
  int restarts_ = 0;
  int copies_ = 0;
  int opens_ = 0;
};

TEST_F(ShareSectionTest, ShowsTheLoopbackLinkAndItsCodeWithTheSwitchOff) {
  ShareSection section(host());
  section.resize(640, 400);
  section.show();
  EXPECT_EQ(child<QLineEdit>(&section, "share_link")->text().toStdString(), link_for("127.0.0.1"));
  EXPECT_EQ(decode(child<QrCodeView>(&section, "share_qr")->image(), dir_), link_for("127.0.0.1"));
  EXPECT_FALSE(child<QCheckBox>(&section, "share_lan")->isChecked());
  EXPECT_THAT(child<QLabel>(&section, "share_note")->text().toStdString(), HasSubstr("127.0.0.1"));

  // Copied is said only when the tray's action put the link on the clipboard.
  auto* copy = child<QPushButton>(&section, "share_copy");
  QGuiApplication::clipboard()->setText("something else");
  copy->click();
  EXPECT_EQ(copy->text().toStdString(), tray::t("share.copy"));
  copy_text_ = link_for("127.0.0.1");
  copy->click();
  EXPECT_EQ(copy->text().toStdString(), tray::t("share.copied"));
  child<QPushButton>(&section, "share_open")->click();
  EXPECT_EQ(copies_, 2);
  EXPECT_EQ(opens_, 1);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(ShareSectionTest, SwitchOnWarnsSavesAllNetworksAndRestartsThenOffRestores) {
  settings_["host"] = "10.1.2.3";
  ShareSection section(host());
  section.resize(640, 400);
  section.show();
  auto* lan = child<QCheckBox>(&section, "share_lan");
  // A refresh while the box is open (the window's tick) leaves the switch as clicked.
  bool checked_during_box = false;
  during_box_ = [&] {
    section.refresh();
    checked_during_box = lan->isChecked();
  };

  lan->click();
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].kind, BoxKind::warning);
  EXPECT_EQ(boxes_[0].owner, section.window());
  EXPECT_EQ(boxes_[0].title, tray::t("share.lan_warning_title"));
  EXPECT_TRUE(checked_during_box);
  EXPECT_TRUE(lan->isChecked());
  EXPECT_EQ(settings_["host"], "0.0.0.0");
  EXPECT_EQ(settings_["lan_previous_host"], "10.1.2.3");
  const tray::TraySettings file = saved_file();
  EXPECT_EQ(file["host"], "0.0.0.0");
  EXPECT_EQ(file["lan_previous_host"], "10.1.2.3");
  EXPECT_EQ(file["secret"], SECRET);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(child<QLineEdit>(&section, "share_link")->text().toStdString(), link_for(LAN_ADDRESS));
  EXPECT_EQ(decode(child<QrCodeView>(&section, "share_qr")->image(), dir_), link_for(LAN_ADDRESS));
  EXPECT_THAT(child<QLabel>(&section, "share_note")->text().toStdString(), HasSubstr(LAN_ADDRESS + ":1443"));

  // Off asks nothing: it only narrows who can connect.
  during_box_ = {};
  lan->click();
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_FALSE(lan->isChecked());
  EXPECT_EQ(settings_["host"], "10.1.2.3");
  EXPECT_EQ(saved_file()["host"], "10.1.2.3");
  EXPECT_EQ(restarts_, 2);
  EXPECT_EQ(child<QLineEdit>(&section, "share_link")->text().toStdString(), link_for("10.1.2.3"));
}

// The host to go back to is in the settings file, so a later run of the program restores it;
// one that is absent or no address gives the default host.
TEST_F(ShareSectionTest, SwitchOffRestoresThePreviousHostOfAnEarlierRun) {
  struct Case {
    tray::TraySettings stored;
    std::string restored;
  };
  const tray::TraySettings base = settings_;
  for (const Case& c :
       {Case{"10.1.2.3", "10.1.2.3"}, Case{nullptr, "127.0.0.1"}, Case{"not an address", "127.0.0.1"}}) {
    tray::TraySettings earlier = base;
    earlier["host"] = "0.0.0.0";
    if (!c.stored.is_null()) earlier["lan_previous_host"] = c.stored;
    tray::save_config(config_file(), earlier);
    settings_ = tray::load_config(config_file(), tray::DEFAULT_CONFIG());
    restarts_ = 0;

    ShareSection section(host());
    auto* lan = child<QCheckBox>(&section, "share_lan");
    EXPECT_TRUE(lan->isChecked()) << c.restored;
    lan->click();
    EXPECT_FALSE(lan->isChecked());
    EXPECT_EQ(settings_["host"], c.restored);
    EXPECT_EQ(saved_file()["host"], c.restored);
    EXPECT_EQ(restarts_, 1);
  }
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(ShareSectionTest, DeclinedWarningLeavesEverythingAsItWas) {
  answer_ = false;
  const tray::TraySettings before = settings_;
  ShareSection section(host());
  auto* lan = child<QCheckBox>(&section, "share_lan");
  lan->click();
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_FALSE(lan->isChecked());
  EXPECT_EQ(settings_, before);
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(merges_, 0);
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(child<QLineEdit>(&section, "share_link")->text().toStdString(), link_for("127.0.0.1"));
}

TEST_F(ShareSectionTest, FailedSaveSaysSoAndChangesNothing) {
  // A directory where the file should be: the atomic rename over it fails.
  fs::create_directories(config_file() / "in-the-way");
  const tray::TraySettings before = settings_;
  ShareSection section(host());
  auto* lan = child<QCheckBox>(&section, "share_lan");
  lan->click();
  ASSERT_EQ(boxes_.size(), 2u);
  EXPECT_EQ(boxes_[1].kind, BoxKind::error);
  EXPECT_EQ(boxes_[1].owner, section.window());
  EXPECT_FALSE(lan->isChecked());
  EXPECT_EQ(settings_, before);
  EXPECT_EQ(merges_, 0);
  EXPECT_EQ(restarts_, 0);
}

TEST_F(ShareSectionTest, SwitchFollowsSettingsSavedElsewhere) {
  ShareSection section(host());
  auto* lan = child<QCheckBox>(&section, "share_lan");
  settings_["host"] = "0.0.0.0";
  section.refresh();
  EXPECT_TRUE(lan->isChecked());
  EXPECT_EQ(child<QLineEdit>(&section, "share_link")->text().toStdString(), link_for(LAN_ADDRESS));
  settings_["host"] = "127.0.0.1";
  section.refresh();
  EXPECT_FALSE(lan->isChecked());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(ShareSectionTest, NoNetworkAddressIsSaidAndATooLongLinkHasNoCode) {
  ShareHost no_network = host();
  no_network.link_host = [](const std::string&) { return std::string("127.0.0.1"); };
  settings_["host"] = "0.0.0.0";
  {
    ShareSection section(no_network);
    EXPECT_EQ(child<QLabel>(&section, "share_note")->text().toStdString(), tray::t("share.lan_no_address"));
  }
  // A hand-edited secret of any length reaches the link.
  settings_["secret"] = std::string(2000, 'a');
  ShareSection section(host());
  EXPECT_FALSE(child<QrCodeView>(&section, "share_qr")->has_code());
  EXPECT_TRUE(child<QrCodeView>(&section, "share_qr")->image().isNull());
  EXPECT_EQ(child<QLabel>(&section, "share_hint")->text().toStdString(), tray::t("share.qr_too_long"));
}

// The window holds the section in its Share tab and hands it every refresh.
TEST_F(ShareSectionTest, TheWindowsShareTabHoldsTheSectionAndFollowsTheSettings) {
  StatusWindowHost window_host;
  window_host.snapshot = [] { return tray::StatusSnapshot{}; };
  window_host.config = [this] { return settings_; };
  window_host.link_settings = [this] { return settings_; };
  StatusWindow window(window_host);
  auto* section = window.findChild<ShareSection*>("share");
  ASSERT_NE(section, nullptr);
  QTabWidget* tabs = window.tabs();
  const int share_tab = window.tab_index(StatusPlace::share);
  ASSERT_GE(share_tab, 0);
  EXPECT_EQ(tabs->tabText(share_tab).toStdString(), tray::t("window.tab_share"));
  EXPECT_TRUE(tabs->widget(share_tab)->isAncestorOf(section));
  auto* lan = child<QCheckBox>(section, "share_lan");
  EXPECT_FALSE(lan->isChecked());
  settings_["host"] = "0.0.0.0";
  window.refresh();
  EXPECT_TRUE(lan->isChecked());
}

}  // namespace
}  // namespace corvane::ui
