// The form fields that carry Linkwisp's keys and authorisation codes, named
// to the host (RavenHostExtras::secretFields) so that its debug lines of
// request bodies show their values masked.
#pragma once

#include "host/plugins/raven_plugin.h"

namespace raven::linkwisp {

// The create form's set-key and code, the set form's key.
inline constexpr const char *kSecretFormFields = "param_authKey,param_password,param_key";

// On the host's console thread, before __init__; a host whose table ends
// before secretFields gets no call.
void declareSecretFields(const RavenHostExtras *extras);

}  // namespace raven::linkwisp
