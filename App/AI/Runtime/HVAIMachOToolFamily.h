#pragma once
// The run loop's Mach-O family: binary_inspect / binary_obfuscation_scan over
// staged binaries, classdump_export and classdump_headers. Installed at launch.

namespace hvai {
void HVAIInstallMachOToolFamily();
}  // namespace hvai
