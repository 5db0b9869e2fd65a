#pragma once

// Tells the user once per container when no desktop keyring answered and
// secrets are kept in private files instead. The backend is chosen off the
// main thread (asking the session bus can take a moment).
void ShellNoteSecretStorage();
