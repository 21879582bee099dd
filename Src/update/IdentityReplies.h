#pragma once

// The box's answers to the identity read's 2C 0A, 21 03 and 21 33 as the
// read takes them: pure, no I/O, linear in the reply's length.
//
// Each reader sees a reply from its command byte on (count bytes, nothing
// read beyond them) and gives its fields in order, or an empty list when the
// whole reply is not of its form. The forms were first written as
// ECMAScript patterns matched against the whole reply; the readers give what
// a full match of those patterns gives, in the same terms: "a text byte" is
// any byte but a line end (0A, 0D), a digit is '0' to '9'.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pelloran32 {

// 6C 0A: {application version, system version} from
// \x6c\x0a.(.*?)-\d*\D*(.*?\..*?\..*?\..*?)\D.*
// After 6C 0A and one text byte, the application version is the shortest run
// of text bytes followed by '-' for which the rest fits; behind the '-' come
// digits, then non-digits, as many as leave the rest a fit; the system
// version is then the shortest run of text bytes with three dots that is
// followed by a non-digit and text bytes up to the end.
std::vector<std::string> SystemVersionFields(const uint8_t* reply, std::size_t count);

// 61 03: {serial} from \x61\x03.*?\x00\x00\x0d(.{12})\x00\x00\x0a.*
// The first 00 00 0D after 61 03 and text bytes, then twelve text bytes (the
// serial), 00 00 0A and text bytes up to the end.
std::vector<std::string> SerialFields(const uint8_t* reply, std::size_t count);

// 61 33: {serial text} from \x61\x33[\s\S]*?(.{12})\x00
// The twelve text bytes before the reply's last byte, which is zero.
std::vector<std::string> SerialTextFields(const uint8_t* reply, std::size_t count);

}  // namespace pelloran32
