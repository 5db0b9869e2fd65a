#pragma once
// The app's wiring: installs every service one subsystem lends another
// (see AppServices.cpp for the list and who provides each). Called by the
// launch; calling it again installs the same services again.

void AppInstallServices();
