// SDL loads the GL libraries with each player's renderer and unloads them at
// close. Holding them for the whole test program keeps the driver's
// process-lifetime allocations attributable, so that leak checks recognise
// them as the driver's (tests/lsan.supp).
#pragma once

// Loads the GL driver libraries once; later calls do nothing. Always true.
bool HoldGlDrivers();
