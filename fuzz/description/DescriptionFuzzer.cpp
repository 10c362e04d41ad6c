// Any text through DescriptionFromJson: it refuses with EDescriptionError and nothing else, and a
// description it accepts is written back as text that reads as the same description.
#include <capture/CaptureDescription.h>

#include <fuzz/FuzzChecks.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view Input(reinterpret_cast<const char*>(Data), Size);
    TCaptureDescription Description;
    try {
        Description = DescriptionFromJson(Input);
    } catch (const EDescriptionError& Error) {
        const std::string_view Sentence = Error.what();
        // One sentence for the user: not empty, one line, ending in a full stop.
        KOLM_FUZZ_CHECK(!Sentence.empty() && Sentence.back() == '.');
        KOLM_FUZZ_CHECK(Sentence.find('\n') == std::string_view::npos);
        return 0;
    }
    const std::string Text = DescriptionToJson(Description);
    TCaptureDescription Again;
    try {
        Again = DescriptionFromJson(Text);
    } catch (const EDescriptionError&) {
        KOLM_FUZZ_CHECK(!"a written description was refused");
    }
    KOLM_FUZZ_CHECK(DescriptionToJson(Again) == Text);
    return 0;
}
