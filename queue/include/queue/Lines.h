// Text files of lines, as the tools take them: a queue, a hosts file. A line ends at "\r\n", "\n"
// or a lone "\r", so a file written on any system reads the same; a line break at the very end
// starts no empty line.
#pragma once

#include <string_view>
#include <vector>

// The lines of Text without their line breaks; views into Text.
std::vector<std::string_view> SplitLines(std::string_view Text);
