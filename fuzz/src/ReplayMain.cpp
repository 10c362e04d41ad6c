// Runs a fuzz target's corpus through it once, without libFuzzer: every build (gcc, the
// sanitizers) then checks the decoders against every input the fuzzer ever kept.
//   replay_<name> FILE|FOLDER...
// A folder stands for its files, in name order. An empty or missing folder is an error, so a
// moved corpus cannot pass by checking nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size);

namespace {

std::vector<std::filesystem::path> InputsOf(const std::filesystem::path& Arg) {
    std::vector<std::filesystem::path> Inputs;
    if (std::filesystem::is_directory(Arg)) {
        for (const auto& Entry : std::filesystem::directory_iterator(Arg)) {
            if (Entry.is_regular_file()) {
                Inputs.push_back(Entry.path());
            }
        }
        std::sort(Inputs.begin(), Inputs.end());
    } else if (std::filesystem::is_regular_file(Arg)) {
        Inputs.push_back(Arg);
    }
    return Inputs;
}

} // namespace

int main(int Argc, char** Argv) {
    if (Argc < 2) {
        std::fprintf(stderr, "usage: %s FILE|FOLDER...\n", Argv[0]);
        return 2;
    }
    std::size_t Count = 0;
    for (int i = 1; i < Argc; ++i) {
        const std::vector<std::filesystem::path> Inputs = InputsOf(Argv[i]);
        if (Inputs.empty()) {
            std::fprintf(stderr, "no inputs in %s\n", Argv[i]);
            return 1;
        }
        for (const auto& Input : Inputs) {
            std::ifstream File(Input, std::ios::binary);
            const std::string Bytes{std::istreambuf_iterator<char>(File),
                                    std::istreambuf_iterator<char>()};
            if (!File.good() && !File.eof()) {
                std::fprintf(stderr, "cannot read %s\n", Input.c_str());
                return 1;
            }
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(Bytes.data()),
                                   Bytes.size());
            ++Count;
        }
    }
    std::printf("%zu inputs replayed\n", Count);
    return 0;
}
