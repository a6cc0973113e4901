#pragma once

#include "protocol/UnitStateReport.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

// The MACs of two units the show tests use: a 16-channel and a 24-channel one.
inline const std::string Left = "02:00:7f:1f:00:09";
inline const std::string World = "02:00:7f:1f:00:15";

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TemporaryFolder
{
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return folder; }
    std::filesystem::path operator/(const std::string& name) const { return folder / name; }

private:
    std::filesystem::path folder;
};

std::string readBytes(const std::filesystem::path& file);
void writeBytes(const std::filesystem::path& file, const std::string& bytes);
// The names in a folder, hidden ones too.
std::set<std::string> namesIn(const std::filesystem::path& folder);

// A unit's report: these channels (from 1) muted, the others open, and the attenuation code.
UnitStateReport reportOf(const std::vector<int>& muted, uint8_t attenuationCode);
