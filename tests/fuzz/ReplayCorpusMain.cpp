// Replays fuzz inputs through the fuzz entry point without libFuzzer, so every compiler and CTest
// can run the corpus: each argument is a file or a folder of files; no argument reads stdin.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace
{
void replay(std::istream& in)
{
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

int replayPath(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(path))
    {
        for (const auto& entry : std::filesystem::directory_iterator(path))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    }
    else
    {
        files.push_back(path);
    }
    if (files.empty())
    {
        std::cerr << "no inputs in " << path << "\n";
        return 1;
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files)
    {
        std::ifstream in(file, std::ios::binary);
        if (!in)
        {
            std::cerr << "cannot read " << file << "\n";
            return 1;
        }
        // Named before it runs: an input that crashes ends the process.
        std::cout << "replaying " << file.filename().string() << std::endl;
        replay(in);
    }
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        replay(std::cin);
        return 0;
    }
    for (int i = 1; i < argc; ++i)
        if (const int result = replayPath(argv[i]); result != 0)
            return result;
    return 0;
}
