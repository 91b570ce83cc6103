# Build-time settings: every host name, address and built-in list lives here as a cache
# variable and reaches the code through one generated header, build_settings.hpp.
# Override any of them at configure time, e.g. -DTELEGRAM_WEB_DOMAIN=example.org.

set(TELEGRAM_WEB_DOMAIN "web.telegram.org" CACHE STRING
    "Base domain of Telegram's web client; DC N's gateways are kwsN.<domain> and kwsN-1.<domain>")
set(FRONTING_SNI_HOST "web.telegram.org" CACHE STRING
    "TLS server name sent on domain-fronted connections to a gateway address (a name the gateway also serves, so its certificate verifies)")

# The release-hosting service (GitHub): its hosts, and the address the raw-content and
# release-asset hosts are pinned to, so that the domain list and downloads still arrive where a
# resolver blocks or poisons those names (the certificate is still checked against the name; a
# failed pinned attempt is retried through ordinary resolution).
set(CORVANE_REPO "Brindlemoor/corvane" CACHE STRING "Owner and name of the source repository on GitHub")
set(GITHUB_API_HOST "api.github.com" CACHE STRING "GitHub's REST API host (release check)")
set(GITHUB_WEB_HOST "github.com" CACHE STRING "GitHub's web host (release pages)")
set(GITHUB_RAW_HOST "raw.githubusercontent.com" CACHE STRING "GitHub's raw-content host (domain list); pinned")
set(GITHUB_ASSETS_HOST "objects.githubusercontent.com" CACHE STRING "GitHub's release-asset host; pinned")
set(GITHUB_PINNED_IP "185.199.109.133" CACHE STRING "IPv4 address the raw-content and release-asset hosts are pinned to")

# The published list of Cloudflare-proxied domains, fetched from the raw-content host.
set(CFPROXY_DOMAINS_PATH "/Brindlemoor/corvane/main/.github/cfproxy-domains.txt" CACHE STRING
    "Path of the Cloudflare-proxied domain list on GITHUB_RAW_HOST")
# The built-in pool, in the scrambled form the list file also accepts (letters of the part before
# ".com" shifted forward by its letter count); each decodes to <name> + CFPROXY_DD_SUFFIX.
set(CFPROXY_DEFAULT_DOMAINS
    "iapozwdm.com;lbsxnvo-gki.com;lxyynaonw.com;lcvuizap.com;pwopcszwwzh.com;nmzveqks.com;pduubcxwn.com;qjinuvnan.com;sbyxlbsnqo7.com;ufytapc-glwp.com;vpdecpwxzzc.com;ujatbyran.com;uqttjmks.com;wxacqfxum.com;xjtnwbqjf.com;zollvomyfo.com;aesvvpsovn.com;axxtqjenw.com;bjucvjabq-2.com;cqxawkdah.com"
    CACHE STRING "The 20 built-in Cloudflare-proxied domains, scrambled, ;-separated")
set(CFPROXY_DD_SUFFIX ".cv.pw" CACHE STRING "The six characters the domain decoder puts in place of \".com\"")

# Pages of the project opened in the browser.
set(HELP_PAGE_URL "https://github.com/Brindlemoor/corvane#readme" CACHE STRING "Help page")
set(LISTEN_HELP_PAGE_URL "https://github.com/Brindlemoor/corvane#when-the-proxy-cannot-listen" CACHE STRING
    "Help page for a host the proxy cannot listen on")
set(FUNDING_PAGE_URL "https://github.com/sponsors/Brindlemoor" CACHE STRING "Funding page")
set(CFPROXY_HELP_URL "https://github.com/Brindlemoor/corvane#your-own-cloudflare-proxied-domain" CACHE STRING
    "Help page for the settings' own Cloudflare-proxied domain")
set(CFWORKER_HELP_URL "https://github.com/Brindlemoor/corvane#a-cloudflare-worker" CACHE STRING
    "Help page for the settings' Cloudflare Worker domains")
set(RELEASES_PAGE_URL "https://github.com/Brindlemoor/corvane/releases/latest" CACHE STRING
    "Latest-release page, used when a release check names none")

# The distributed build of the tray: off for a development build, which also logs to the
# console and treats every lock left in the data directory as stale.
option(CORVANE_PACKAGED "Build the tray as the distributed package" OFF)
if(CORVANE_PACKAGED)
  set(CORVANE_PACKAGED_VALUE true)
else()
  set(CORVANE_PACKAGED_VALUE false)
endif()

string(LENGTH "${CFPROXY_DD_SUFFIX}" _corvane_suffix_length)
if(NOT _corvane_suffix_length EQUAL 6)
  message(FATAL_ERROR "CFPROXY_DD_SUFFIX must be six characters, got '${CFPROXY_DD_SUFFIX}'")
endif()
list(LENGTH CFPROXY_DEFAULT_DOMAINS _corvane_default_count)
if(_corvane_default_count EQUAL 0)
  message(FATAL_ERROR "CFPROXY_DEFAULT_DOMAINS must hold at least one name")
endif()
set(_corvane_defaults ${CFPROXY_DEFAULT_DOMAINS})
list(TRANSFORM _corvane_defaults PREPEND "\"")
list(TRANSFORM _corvane_defaults APPEND "\"")
list(JOIN _corvane_defaults ",\n    " CFPROXY_DEFAULT_DOMAINS_INITIALIZER)


# The release number is project(VERSION)'s; the Debian changelog's newest entry must name it.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog _corvane_changelog_head LIMIT_COUNT 1)
string(REGEX MATCH "^corvane \\(([^)]*)\\)" _corvane_changelog_entry "${_corvane_changelog_head}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog's newest entry is '${CMAKE_MATCH_1}', not project(VERSION) ${PROJECT_VERSION}")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
