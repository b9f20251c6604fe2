#pragma once

// What every connection of the agent to the platform's broker shares; for the files that speak
// to Paho themselves.

#include <mqtt/ssl_options.h>

namespace zel::platform::mqtt {

// The server certificate checked against the system's trusted roots (or SSL_CERT_FILE /
// SSL_CERT_DIR), its name against the host dialled.
::mqtt::ssl_options TrustOptions();

}  // namespace zel::platform::mqtt
