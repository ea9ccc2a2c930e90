// SPDX-License-Identifier: MIT
// Runs a fuzz target once over every file of the given corpus directories (or single files), so the
// corpora are checked by every ordinary test run, with any compiler and without libFuzzer.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;

namespace {
    bool readFile(const fs::path& path, std::string& contents) {
        std::ifstream file(path, std::ios::binary);
        if (!file) return false;
        contents.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        return !file.bad();
    }

    bool collect(const fs::path& path, std::vector<fs::path>& files) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) {
            files.push_back(path);
            return true;
        }
        fs::directory_iterator it(path, ec);
        if (ec) return false;
        for (; !ec && it != fs::directory_iterator{}; it.increment(ec))
            if (it->is_regular_file(ec)) files.push_back(it->path());
        return !ec;
    }
}

int main(int argc, char** argv) {
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], files)) {
            std::fprintf(stderr, "cannot read corpus %s\n", argv[i]);
            return 1;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "no corpus files given\n");
        return 1;
    }
    // A fixed order makes a failure reproducible from the log alone.
    std::ranges::sort(files);
    std::string contents;
    for (const auto& file : files) {
        if (!readFile(file, contents)) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        std::fprintf(stderr, "replaying %s\n", file.c_str());
        // A copy of exactly the file's size, so a read past the end is caught by ASan.
        const std::vector<uint8_t> input(contents.begin(), contents.end());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("replayed %zu inputs\n", files.size());
    return 0;
}
