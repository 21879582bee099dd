/*
 * Lets a fuzz target compare a JSON reader with the tree its input text came from. Generate draws
 * a Value tree from the fuzz input and Write appends it to a string as text. First and Last then
 * search the same tree, and IsNumber, IsString and Number interpret what they find. Duplicate
 * member names stay in the tree in the order drawn, so First and Last may give different members.
 * Lookups return pointers into the tree, which must stay alive and unchanged while they are used.
 */
#pragma once

// JSON documents for fuzz targets of JSON readers: a tree built from the
// input (objects, arrays, strings with characters to escape, integers,
// halves, true, false, null; keys from a vocabulary in any letter case or
// random), written out as JSON text, and the lookups the readers make,
// walked on the tree.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace fuzzmodel {

struct Value {
    // The order matters: Generate casts a drawn number to Kind, and the two containers come last
    // so that an upper bound of 5 leaves them out.
    enum Kind { Null, False, True, Integer, Real, String, Array, Object } kind = Null;
    long long integer = 0;
    double real = 0;
    std::string text;
    std::vector<std::string> names;  // of an object's members, whose values are `items`
    std::vector<Value> items;
};

inline std::string Text(FuzzedDataProvider& in) {
    std::string text = in.ConsumeRandomLengthString(12);
    std::replace(text.begin(), text.end(), '\0', '0');  // a C string cannot hold it
    // Half the time a non-empty text starts with a character that looks like a number or needs
    // escaping.
    if (in.ConsumeBool() && !text.empty())
        text[0] = "13-.\"\\\n"[in.ConsumeIntegralInRange<int>(0, 6)];
    return text;
}

// Containers occur only at depths 0 to 2, so a call with depth 0 recurses no further than depth 3.
// `keys` must not be empty, since the index range ends at size - 1.
inline Value Generate(FuzzedDataProvider& in, const std::vector<const char*>& keys, int depth) {
    Value v;
    v.kind = static_cast<Value::Kind>(in.ConsumeIntegralInRange<int>(0, depth < 3 ? 7 : 5));
    switch (v.kind) {
        case Value::Integer:
            // The upper end lies beyond a signed 32-bit integer (2147483647) but within an
            // unsigned one.
            v.integer = in.ConsumeIntegralInRange<long long>(-5, 3000000000LL);
            break;
        case Value::Real:
            // A half is exact in binary and has one decimal, so Write's "%.1f" loses nothing: -50
            // gives -49.5.
            v.real = in.ConsumeIntegralInRange<int>(-50, 50) + 0.5;
            break;
        case Value::String:
            v.text = Text(in);
            break;
        case Value::Array:
            // Stops early once the input is used up, so exhausted data does not pad the tree with
            // nulls.
            for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 4); n > 0 && in.remaining_bytes() > 0; --n)
                v.items.push_back(Generate(in, keys, depth + 1));
            break;
        case Value::Object:
            for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 5); n > 0 && in.remaining_bytes() > 0; --n) {
                std::string key =
                    in.ConsumeBool() ? keys[in.ConsumeIntegralInRange<size_t>(0, keys.size() - 1)] : Text(in);
                v.names.push_back(std::move(key));
                v.items.push_back(Generate(in, keys, depth + 1));
            }
            break;
        default:
            break;
    }
    return v;
}

inline void Quote(const std::string& text, bool escapeAll, std::string& out) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || (escapeAll && c < 0x80)) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// `space` goes before each element and after each colon, but not before a closing bracket, so it
// must be empty or JSON whitespace.
inline void Write(const Value& v, bool escapeAll, const char* space, std::string& out) {
    switch (v.kind) {
        case Value::Null:
            out += "null";
            break;
        case Value::False:
            out += "false";
            break;
        case Value::True:
            out += "true";
            break;
        case Value::Integer:
            out += std::to_string(v.integer);
            break;
        case Value::Real: {
            char number[32];
            std::snprintf(number, sizeof number, "%.1f", v.real);
            out += number;
            break;
        }
        case Value::String:
            Quote(v.text, escapeAll, out);
            break;
        case Value::Array:
            out += '[';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i != 0)
                    out += ',';
                out += space;
                Write(v.items[i], escapeAll, space, out);
            }
            out += ']';
            break;
        case Value::Object:
            out += '{';
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i != 0)
                    out += ',';
                out += space;
                Quote(v.names[i], escapeAll, out);
                out += ':';
                out += space;
                Write(v.items[i], escapeAll, space, out);
            }
            out += '}';
            break;
    }
}

inline bool IsNumber(const Value* v) {
    return v != nullptr && (v->kind == Value::Integer || v->kind == Value::Real);
}
inline bool IsString(const Value* v) {
    return v != nullptr && v->kind == Value::String;
}
inline double Number(const Value& v) {
    return v.kind == Value::Integer ? double(v.integer) : v.real;
}

inline bool SameCaseBlind(const std::string& a, const std::string& b) {
    // The size test comes first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The first member of that name, exact or case-blind; the last exact one.
inline const Value* First(const Value* object, const std::string& key, bool caseBlind) {
    // Accepting null lets lookups be nested: a missing outer member gives null for the inner one
    // too.
    if (object == nullptr || object->kind != Value::Object)
        return nullptr;
    for (size_t i = 0; i < object->items.size(); ++i) {
        if (caseBlind ? SameCaseBlind(object->names[i], key) : object->names[i] == key)
            return &object->items[i];
    }
    return nullptr;
}
// Needs a non-null Object, whose names and items run in step. The scan goes on after a match: for
// {"a":1,"a":2} it gives the 2, First the 1.
inline const Value* Last(const Value* object, const std::string& key) {
    const Value* found = nullptr;
    for (size_t i = 0; i < object->items.size(); ++i) {
        if (object->names[i] == key)
            found = &object->items[i];
    }
    return found;
}

}  // namespace fuzzmodel
