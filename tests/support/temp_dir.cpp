/*
 * Ties a temporary folder to an object's lifetime.
 */
#include "temp_dir.h"

#include "test_files.h"

#include <boost/filesystem.hpp>

namespace testkit {

TempDir::TempDir(const std::string& stem, const std::string& under) : m_path(makeTempDir(stem, under)) {}

TempDir::~TempDir() {
    boost::system::error_code ignored;
    // Without owner rights on the folder, its entries could not be removed.
    boost::filesystem::permissions(m_path, boost::filesystem::owner_all, ignored);
    removeTree(m_path);
}

}  // namespace testkit
