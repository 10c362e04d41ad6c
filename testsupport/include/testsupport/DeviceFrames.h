#pragma once
// Frames as they go over the wire between the device and the programs, built by hand for the
// scripted peers to send and cut apart to check what a program sent.

#include <cstdint>
#include <string>
#include <vector>

// V as 4 bytes, little-endian.
std::string Le32(std::uint32_t V);
// A message frame with the given MID and body, length and checksum filled in.
std::string Frame(char MID, const std::string& Body);
// A data item frame: DID, 2-byte length, payload.
std::string DataItem(std::uint16_t DID, const std::string& Payload);
// A read-reply item frame for a 32-bit register.
std::string ReadReply32(std::uint8_t RegOff, std::uint32_t Value);
// An "R" message answering a port query with the direction and level registers.
std::string PortReply(std::uint32_t Dir, std::uint32_t Level);
// An "S" message with one sample item (DID 0x1103) per block.
std::string SampleFrame(const std::vector<std::string>& Blocks);

// Size bytes of noise, the same for the same Seed: what a device gone wrong might send.
std::string Garbage(std::size_t Size, std::uint32_t Seed = 2463534242u);
// A frame whose checksum is wrong, for a window to stop decoding at.
std::string BadChecksumFrame();

// The size of the whole frame at At in Stream, 0 while it is not complete.
std::size_t FrameLength(const std::string& Stream, std::size_t At = 0);
// The frames found in a byte stream, cut by their length fields; an incomplete tail is dropped.
std::vector<std::string> CutFrames(const std::string& Stream);
