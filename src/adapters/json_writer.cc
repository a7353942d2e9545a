// JSON string and array writing for the reply bodies.
#include "adapters/json_writer.h"

#include "base/utf8.h"

namespace tessaly {

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          // "<", ">" and "&" are escaped too so that a body can never be
          // taken for markup by a browser that ignores its Content-Type.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    Utf8CodePoint cp = decodeUtf8(s.substr(i));
    if (!cp.valid) {
      out.append("\\ufffd");
    } else if (cp.value == 0x2028 || cp.value == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      out.append(cp.value == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, cp.length));
    }
    i += cp.length;
  }
  out.push_back('"');
}

void appendJsonStringArray(std::string& out, const std::vector<std::string>* list) {
  if (list == nullptr) {
    out.append("null");
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out.push_back(',');
    appendJsonString(out, (*list)[i]);
  }
  out.push_back(']');
}

}  // namespace tessaly
