#include "plugins/linkwisp/secret_fields.h"

#include <cstddef>

namespace raven::linkwisp {

void declareSecretFields(const RavenHostExtras *extras) {
    // Only a field that lies within the table the host built.
    constexpr std::size_t need = offsetof(RavenHostExtras, secretFields) + sizeof(HostSecretFieldsFn);
    if (!extras || extras->size < need || !extras->secretFields) return;
    extras->secretFields(kSecretFormFields);
}

}  // namespace raven::linkwisp
