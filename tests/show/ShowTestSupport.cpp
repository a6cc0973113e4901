/*
 * Gives the show tests scratch folders, whole-file reads and writes that throw on failure, and
 * unit reports built from channel numbers.
 */
#include "ShowTestSupport.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

TemporaryFolder::TemporaryFolder()
{
    std::string name = (std::filesystem::temp_directory_path() / "oru-show-test-XXXXXX").string();
    // mkdtemp writes the real name over the X's in this buffer, so `name` is the created path only
    // after the call.
    if (::mkdtemp(name.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder");
    folder = name;
}

TemporaryFolder::~TemporaryFolder()
{
    std::error_code ignored;
    // The overload with an error code reports a failed removal instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(folder, ignored);
}

std::string readBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing first brings out errors of buffered writes; a failed open is caught here too.
    if (!out.flush())
        throw std::runtime_error("cannot write " + file.string());
}

std::set<std::string> namesIn(const std::filesystem::path& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

UnitStateReport reportOf(const std::vector<int>& muted, uint8_t attenuationCode)
{
    UnitStateReport report;
    // Channel 1 goes to index 0, so channel 0 must not be passed.
    for (int channel : muted)
        report.mutes[static_cast<std::size_t>(channel - 1)] = true;
    report.attenuationCode = attenuationCode;
    return report;
}
