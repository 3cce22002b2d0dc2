#pragma once
// Temporary folders and whole-file reads and writes for the tests.

#include <string>

namespace testkit {

// Makes a fresh folder under the folder named (TMPDIR or /tmp when empty);
// removed by removeTree. A folder that lives as its owner does: TempDir.
std::string makeTempDir(const std::string& stem, const std::string& under = "");
void removeTree(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, unsigned mode = 0644);

}  // namespace testkit
