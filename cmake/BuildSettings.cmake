# Build-time settings: every host name, address and built-in list lives here as a cache
# variable and reaches the code through one generated header, build_settings.hpp.
# Override any of them at configure time, e.g. -DTELEGRAM_WEB_DOMAIN=example.org.

set(TELEGRAM_WEB_DOMAIN "web.telegram.org" CACHE STRING
    "Base domain of Telegram's web client; DC N's gateways are kwsN.<domain> and kwsN-1.<domain>")
set(FRONTING_SNI_HOST "web.telegram.org" CACHE STRING
    "TLS server name sent on domain-fronted connections to a gateway address (a name the gateway also serves, so its certificate verifies)")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
