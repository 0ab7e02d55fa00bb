#include "identity/identity_error.h"

namespace danvelo::identity {

std::string format_identity_error(const IdentityError& error) {
  switch (error.kind) {
    case IdentityError::Kind::kIo:
      return "device identity I/O failed: " + error.detail;
    case IdentityError::Kind::kMetadata:
      return "device identity metadata is invalid: " + error.detail;
    case IdentityError::Kind::kRandom:
      return "secure random generation failed: " + error.detail;
    case IdentityError::Kind::kInvalidProtectedFormat:
      return "protected device identity has an invalid format";
    case IdentityError::Kind::kInvalidName:
      return "device name must contain 1 to 64 visible characters";
    case IdentityError::Kind::kProtection:
      return "platform key protection failed: " + error.detail;
  }
  return "device identity failed";
}

}  // namespace danvelo::identity
