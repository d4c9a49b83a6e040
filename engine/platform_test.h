// Test-only access to the engine's run-time services.
#pragma once

// Forgets the preferences directory, so that the next tr_getPrefsDirectory
// builds it again from the current HOME. Tests that give each case its own
// HOME call this after changing HOME.
void tr_resetPrefsDirectoryForTest(void);
