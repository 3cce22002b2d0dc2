#pragma once
// Temporary folders and whole-file reads and writes for the tests.

#include <string>

namespace testkit {

// Makes a fresh folder under TMPDIR (or /tmp); removed by removeTree.
std::string makeTempDir(const std::string& stem);
void removeTree(const std::string& path);
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text, unsigned mode = 0644);

}  // namespace testkit
