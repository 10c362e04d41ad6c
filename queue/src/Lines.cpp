/*
 * Cuts a text into views at its line breaks in one forward pass.
 */
#include <queue/Lines.h>

std::vector<std::string_view> SplitLines(std::string_view Text) {
    std::vector<std::string_view> Lines;
    std::size_t Start = 0;
    while (Start < Text.size()) {
        std::size_t End = Text.find_first_of("\r\n", Start);
        if (End == std::string_view::npos) {
            End = Text.size();
        }
        Lines.push_back(Text.substr(Start, End - Start));
        if (End == Text.size()) {
            break;
        }
        // CR LF counts as one break: in "a\r\nb" End is 1 and Start becomes 3.
        Start = End + (Text[End] == '\r' && End + 1 < Text.size() && Text[End + 1] == '\n' ? 2 : 1);
    }
    return Lines;
}
