/*
 * Decides whether a program may run, and builds the facts for that decision from Windows paths. A
 * path is first lowercased as Unicode text; the file name, package family and system folder checks
 * then work on that lowered form, so their literals are lowercase too. The resulting facts go to
 * the classifier together with the day state and the allowed ids. App ids are compared ignoring
 * ASCII case.
 */
#include "desktop/agent/procs.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>

namespace tarnwick_agent {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Decodes one UTF-8 sequence at the front of `text`; returns the code point
// and its length, or the replacement character for one invalid byte.
std::pair<char32_t, size_t> decode_utf8(std::string_view text) {
  // The cast avoids negative values where char is signed, which would break the range and mask
  // tests. `text` must not be empty, as the lead byte is read at once.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  size_t length = 0;
  char32_t code = 0;
  // The smallest code point that needs this sequence length; anything below it is an overlong
  // form.
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (text.size() < length) {
    return {kReplacement, 1};
  }
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      // Consuming one byte rather than the whole length lets decoding resume at the next byte,
      // which may start a valid character.
      return {kReplacement, 1};
    }
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Bytes C0 AF decode to 0x2F, below the minimum 0x80, so an overlong slash is refused here, as
  // are surrogates and values past the Unicode range.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {kReplacement, 1};
  }
  return {code, length};
}

// Expects a valid code point. For U+00E9 the two-byte branch writes C3 (0xC0 | 3) and A9 (0x80 |
// 0x29).
void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The C.UTF-8 locale carries the full Unicode case mapping whatever the
// process's own locale is.
locale_t unicode_locale() {
  static const locale_t locale =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

char32_t unicode_lower(char32_t code) {
  if (code < 0x80) {
    return static_cast<char32_t>(ascii_lower(static_cast<char>(code)));
  }
  const locale_t locale = unicode_locale();
  // Without the locale, characters outside ASCII keep their case and ASCII is still lowered.
  if (locale == static_cast<locale_t>(nullptr)) {
    return code;
  }
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale));
}

// Matched against the path after the Windows folder. The closing backslash makes "\temp\" match
// "\temp\a.exe" but not "\temp2\a.exe".
constexpr std::array<std::string_view, 8> kOpenWindowsSubfolders = {
    "\\temp\\",
    "\\tasks\\",
    "\\tracing\\",
    "\\registration\\",
    "\\system32\\tasks\\",
    "\\syswow64\\tasks\\",
    "\\system32\\spool\\",
    "\\system32\\microsoft\\crypto\\"};

}  // namespace

bool same_app_id(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> allowed_app_ids(EnforcingState state,
                                         const std::vector<std::string>& essential_apps,
                                         const std::vector<std::string>& focus_apps) {
  std::vector<std::string> allowed = essential_apps;
  if (state == EnforcingState::focus) {
    allowed.insert(allowed.end(), focus_apps.begin(), focus_apps.end());
  }
  return allowed;
}

// The order of the checks is the rule: own and system programs run in every state, sleep then
// blocks the rest whatever the allowed list says, and the messaging exception and the list count
// in locked and focus alone.
Verdict classify_process(const ProcessFacts& facts, EnforcingState state,
                         const std::vector<std::string>& allowed) {
  if (facts.own_program || facts.system_program) {
    return Verdict::runs;
  }
  if (state == EnforcingState::sleep) {
    return Verdict::blocked;
  }
  if (facts.package_family && same_app_id(*facts.package_family, kMessagingPackageFamily)) {
    return Verdict::runs;
  }
  for (const std::string& id : facts.app_ids) {
    for (const std::string& entry : allowed) {
      if (same_app_id(id, entry)) {
        return Verdict::runs;
      }
    }
  }
  return Verdict::blocked;
}

std::string lowered_path(std::string_view path) {
  std::string lowered;
  lowered.reserve(path.size());
  while (!path.empty()) {
    const auto [code, length] = decode_utf8(path);
    // The result is built separately because lengths can change: one invalid byte becomes the
    // three bytes of U+FFFD.
    append_utf8(lowered, unicode_lower(code));
    path.remove_prefix(length);
  }
  return lowered;
}

std::string_view windows_file_name(std::string_view lowered) {
  const size_t slash = lowered.rfind('\\');
  return slash == std::string_view::npos ? lowered : lowered.substr(slash + 1);
}

// For "c:\x\windowsapps\app_1.0_x64__abc\a.exe" the folder splits into "app", "1.0", "x64", "" and
// "abc", giving "app_abc". The empty resource part between the double underscores counts as a
// piece, so a full name has exactly five.
std::optional<std::string> package_family_name(std::string_view lowered) {
  constexpr std::string_view kMarker = "\\windowsapps\\";
  const size_t at = lowered.find(kMarker);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view folder = lowered.substr(at + kMarker.size());
  folder = folder.substr(0, folder.find('\\'));
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t underscore = folder.find('_'); underscore != std::string_view::npos;
       underscore = folder.find('_', start)) {
    pieces.push_back(folder.substr(start, underscore - start));
    start = underscore + 1;
  }
  pieces.push_back(folder.substr(start));
  if (pieces.size() != 5) {
    return std::nullopt;
  }
  return std::string(pieces[0]) + "_" + std::string(pieces[4]);
}

bool protected_system_path(std::string_view lowered, std::string_view lowered_windows_folder) {
  if (!lowered.starts_with(lowered_windows_folder)) {
    return false;
  }
  const std::string_view rest = lowered.substr(lowered_windows_folder.size());
  // Keeps a sibling such as "c:\windows2" from passing as "c:\windows". The folder must therefore
  // be given without a trailing backslash.
  if (!rest.starts_with('\\')) {
    return false;
  }
  for (std::string_view open : kOpenWindowsSubfolders) {
    if (rest.starts_with(open)) {
      return false;
    }
  }
  return true;
}

ProcessFacts windows_process_facts(std::string_view image_path, std::string_view windows_folder,
                                   std::string_view install_folder,
                                   const std::optional<std::string>& signer) {
  const std::string lowered = lowered_path(image_path);
  ProcessFacts facts;
  facts.package_family = package_family_name(lowered);
  if (facts.package_family) {
    facts.app_ids.push_back("windows:pfn:" + *facts.package_family);
  }
  // Without a signer no file name id is made, so an unsigned program outside a package has no app
  // id for the allowed list to match.
  if (signer) {
    facts.app_ids.push_back("windows:exe:" + *signer + "|" +
                            std::string(windows_file_name(lowered)));
  }
  // The added backslash ends the folder name, so "c:\app" does not claim "c:\app2\a.exe"; the
  // install folder must come without one.
  const std::string install_prefix = lowered_path(install_folder) + "\\";
  facts.own_program = lowered.starts_with(install_prefix);
  facts.system_program = protected_system_path(lowered, lowered_path(windows_folder));
  return facts;
}

}  // namespace tarnwick_agent
