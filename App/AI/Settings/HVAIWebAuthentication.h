#pragma once
// Gives the OAuth sign-in its browser: each sign-in opens the provider's
// page in a private browser window and returns at the callback.

namespace hvai {

void HVAIInstallWebAuthentication();

}  // namespace hvai
