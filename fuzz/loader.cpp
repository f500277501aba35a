// Fuzzes a whole mbxload run over the in-memory registry and file system:
// random definitions files, random starting headers and slots, and random
// slot writes that fail. A model of the run predicts the output and the
// writes; on top of that the invariants the mail services rely on are checked
// directly against the store, and every slot written must read back, as the
// mail services read it, as the fields of its line.
//
// Input: the front is the definitions file; the store's starting state and
// the faults are taken from the back (FuzzedDataProvider's integers).
//
// Passwords: every byte 0x01 is removed from the file, and one is then put
// into the third field of every line that has one (and where it is not "-").
// A 0x01 in the output can only be a password shown in an echo.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "contract/fields.h"
#include "mbxload/loader.h"
#include "contract/slot.h"
#include "contract/store.h"
#include "platform/fake.h"

namespace {

const char kMarker = '\x01';
const char kSeparators[] = " \t\n\r";
const int kCapacity = 100;
const char kFile[] = "users.txt";
// Of a longer line the loader keeps, and echoes, only this many bytes.
const size_t kKeptLine = 4 * 1024 * 1024;

// What the run printed and wrote, shown with a finding.
std::string g_output;
std::string g_writes;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "mbxload run: %s\n--- output\n%s--- writes\n%s", what.c_str(),
               g_output.c_str(), g_writes.c_str());
  std::abort();
}

void expect(bool ok, const std::string& what) {
  if (!ok)
    fail(what);
}

// Fields of one line as the loader splits it (the splitter has a fuzzer of
// its own); offsets into `text`.
struct Fields {
  std::vector<std::string> values;
  std::vector<size_t> begins;
  bool overflow = false;
};

Fields splitLine(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char* fields[kCapacity];
  int count = kCapacity;
  Fields result;
  result.overflow = splitFields(buffer.data(), fields, &count, kSeparators);
  for (int i = 0; i < count; ++i) {
    result.values.push_back(fields[i]);
    result.begins.push_back(static_cast<size_t>(fields[i] - buffer.data()));
  }
  return result;
}

// Puts the marker into every third field that is a password, at its end but
// before a line feed that ends it: there it changes no field's extent.
std::string plantPasswords(const std::string& raw) {
  std::string file;
  for (char c : raw)
    if (c != kMarker)
      file += c;
  // A UTF-8 mark that begins the file is not part of line 1.
  size_t pos = file.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  std::string planted = file.substr(0, pos);
  while (pos < file.size()) {
    size_t next = file.find('\n', pos);
    next = next == std::string::npos ? file.size() : next + 1;
    std::string line = file.substr(pos, next - pos);
    pos = next;
    // Lines that the reader changes (carriage returns, Ctrl-Z, zero bytes)
    // go in as they are.
    if (line.find_first_of(std::string("\r\x1a\0", 3)) == std::string::npos) {
      const Fields f = splitLine(line);
      if (f.values.size() >= 3 && f.values[2] != "-") {
        size_t end = f.begins[2] + f.values[2].size();
        if (f.values[2].back() == '\n')
          --end;
        line.insert(end, 1, kMarker);
      }
    }
    planted += line;
  }
  return planted;
}

// Lines as a text-mode stream gives them, each cut to what the loader keeps.
std::vector<std::string> readLines(const std::string& file) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < file.size()) {
    const size_t stop = file.find_first_of("\n\x1a", pos);
    if (stop == std::string::npos) {
      lines.push_back(file.substr(pos, kKeptLine));
      break;
    }
    if (file[stop] == '\x1a') {
      if (stop > pos)
        lines.push_back(file.substr(pos, std::min(stop - pos, kKeptLine)));
      break;
    }
    std::string line = file.substr(pos, stop - pos);
    if (line.size() > kKeptLine)
      line.resize(kKeptLine);
    else if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line + "\n");
    pos = stop + 1;
  }
  return lines;
}

std::string fold(const std::string& s) {
  std::string f = s;
  for (char& c : f)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return f;
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string format(const char* f, long long a, long long b = 0) {
  char text[200];
  std::snprintf(text, sizeof text, f, a, b);
  return text;
}

// What one line gives: the diagnostics with their echoes, and the slot text
// when it is accepted.
struct LineModel {
  std::string output;
  bool accepted = false;
  std::string slot;
  std::string echo;
};

struct RunModel {
  std::vector<std::pair<std::string, std::string>> aliases;  // folded, as stored

  const std::string* find(const std::string& alias) const {
    const std::string folded = fold(alias);
    for (auto it = aliases.rbegin(); it != aliases.rend(); ++it)
      if (it->first == folded)
        return &it->second;
    return nullptr;
  }

  LineModel line(int number, const std::string& raw) {
    LineModel m;
    const std::string visible(raw.c_str());
    const Fields f = splitLine(visible);
    m.echo = visible;
    if (f.values.size() >= 3 && f.values[2] != "-") {
      size_t length = f.values[2].size();
      if (f.values[2].back() == '\n')
        --length;
      m.echo.replace(f.begins[2], length, "********");
    }
    const std::string echo = "--> " + m.echo;
    auto reject = [&](const char* message) { m.output += format(message, number) + echo; };
    const size_t count = f.values.size();
    if (visible.size() != raw.size()) {
      m.output += format("Line %lld holds a zero byte\n", number) + echo + "\n";
      return m;
    }
    if (raw.size() > 1023 || f.overflow) {
      reject("Error parsing line %lld\n");
      return m;
    }
    if (count >= 1 && count <= 3) {
      reject("No aliases defined in line %lld\n");
      return m;
    }
    if (count == 0)
      return m;
    const std::string& mailbox = f.values[0];
    if (mailbox.size() > 8) {
      reject("Mailbox name is too long in line %lld\n");
      return m;
    }
    if (mailbox.size() >= 2 && fold(mailbox.substr(0, 2)) == "AA") {
      reject("Mailbox name may not start with AA in line %lld\n");
      return m;
    }
    bool rejected = false;
    for (char c : mailbox)
      if (!isAlnum(c)) {
        reject("Mailbox name has illegal characeters in line %lld\n");
        rejected = true;
      }
    if (!rejected && f.values[1].find(',') != std::string::npos) {
      reject("User name may not hold a comma in line %lld\n");
      rejected = true;
    }
    for (size_t i = 3; i < count && !rejected; ++i) {
      if (f.values[i].find_first_of(", \t") != std::string::npos) {
        m.output += "Alias \"" + f.values[i] + "\"" +
                    format(" may not hold a comma or blank in line %lld\n", number) + echo;
        rejected = true;
      }
    }
    for (size_t i = 3; i < count && !rejected; ++i) {
      if (const std::string* earlier = find(f.values[i])) {
        m.output += "Repeated alias \"" + *earlier + "\"" + format(" in line %lld\n", number) + echo;
        rejected = true;
      }
      aliases.emplace_back(fold(f.values[i]), f.values[i]);
    }
    if (rejected)
      return m;
    m.accepted = true;
    m.slot = slot(number, f);
    return m;
  }

  // The slot text of the accepted line `f`, checked to read back as the line.
  static std::string slot(int number, const Fields& f) {
    const size_t count = f.values.size();
    const std::string& mailbox = f.values[0];
    std::string text = "P";
    for (size_t i = 3; i < count; ++i)
      text += (i > 3 ? "," : "") + f.values[i];
    text += " " + mailbox;
    if (f.values[1] != "-") {
      text += "," + f.values[1];
      if (f.values[2] != "-")
        text += "," + f.values[2];
    }
    const SlotReading read = readSlot(text);
    const bool user = f.values[1] != "-";
    const bool password = user && f.values[2] != "-";
    expect(read.kind == 'P' && read.hasSpec &&
               read.aliases == std::vector<std::string>(f.values.begin() + 3, f.values.end()) &&
               read.mailbox == mailbox && read.hasUser == user &&
               read.user == (user ? f.values[1] : "") && read.hasPassword == password &&
               read.password == (password ? f.values[2] : ""),
           "slot " + text + " does not read back as line " + std::to_string(number));
    return text;
  }
};

int32_t clamp32(long long v) {
  return static_cast<int32_t>(std::max<long long>(INT32_MIN, std::min<long long>(INT32_MAX, v)));
}

// A "Version" text and what the loader must read from it.
struct Header {
  bool present = true;
  uint32_t type = kRegSz;
  std::string data;
  bool usable = true;
  int32_t major = 0, minor = 0, count = 0;
};

Header makeHeader(FuzzedDataProvider& in) {
  Header h;
  const int mode = in.ConsumeIntegralInRange<int>(0, 9);
  const long long major = in.ConsumeIntegralInRange<long long>(-30000000000LL, 30000000000LL);
  const long long minor = in.ConsumeIntegralInRange<long long>(-200, 30000000000LL);
  const int count = in.ConsumeIntegralInRange<int>(-3, 100);
  const uint8_t form = in.ConsumeIntegral<uint8_t>();
  if (mode == 0) {
    h.present = false;
    h.usable = false;
    return h;
  }
  const std::string blank = form & 2 ? "\t" : " ";
  std::string text = form & 1 ? " \t " : "";
  text += std::to_string(major) + blank + std::to_string(minor);
  if (!(form & 128)) {
    const std::string number = (form & 32 ? "+" : "") + std::to_string(count);
    text += blank + (form & 4 ? "\"" + number + "\"" : number + (form & 64 ? "x7" : ""));
    h.count = count;
  }
  if (form & 8) {
    text += blank + "9 9 9 9 9 9 9 9 9 9 9";
    if (form & 128)
      h.count = 9;  // the first of them is now the third field
  }
  h.major = clamp32(major);
  h.minor = clamp32(minor);
  h.data = text;
  if (mode == 1) {
    h.type = kRegBinary;
    h.usable = false;
  }
  if (mode == 2) {
    // At the limit: 511 characters fit, 512 do not.
    const size_t length = in.ConsumeIntegralInRange<size_t>(505, 515);
    if (h.data.size() < length)
      h.data.append(length - h.data.size(), ' ');
    h.usable = h.data.size() <= 511;
  }
  if (form & 16)
    h.data += '\0';
  if ((form & 16) && mode == 3)
    h.data += "5 5 5";  // after the zero: not part of the text
  if (h.data.size() > 512)
    h.usable = false;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  FakeRegistry registry;
  const Header header = makeHeader(in);
  const int oldSlots = in.ConsumeIntegralInRange<int>(0, 100);
  // The slot writes whose order number is in `failing` fail as a refusing
  // registry would make them.
  const uint64_t failing = in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : 0;
  int slotWrites = 0;
  registry.setError = [&failing, &slotWrites](const std::string& name) {
    int index = 0;
    if (!parseSlotName(name.c_str(), &index))
      return 0L;
    const int n = slotWrites++;
    return n < 64 && (failing >> n & 1) ? 112L : 0L;
  };
  // As on POSIX: one transaction, which a write or the commit may lose. The
  // write numbered `losing` (slots and "Version" alike) loses it, as a full
  // disk does.
  const int transactionMode = in.ConsumeIntegralInRange<int>(0, 3);
  registry.transactions = transactionMode != 0;
  const int losing = transactionMode == 2 ? in.ConsumeIntegralInRange<int>(0, 200) : -1;
  registry.losesTransaction = [&registry, losing](const std::string&) {
    return static_cast<int>(registry.writes.size()) - 1 == losing;
  };
  if (transactionMode == 3)
    registry.commitError = 112;
  FakeFileSystem files;
  files.chunk = in.ConsumeIntegralInRange<size_t>(1, 70000);
  // The load lock, or the transaction, busy past the wait or failing.
  const int lockMode = in.ConsumeIntegralInRange<int>(0, 15);
  if (lockMode == 1)
    registry.lockError = kErrorBusy;
  if (lockMode == 2)
    registry.lockError = 6;
  if (lockMode == 3 && registry.transactions)
    registry.beginError = kErrorBusy;
  const std::string file = plantPasswords(in.ConsumeRemainingBytesAsString());
  files.files[kFile] = file;

  if (header.present) {
    FakeValue& v = registry.keys[kStoreKey]["Version"];
    v.type = header.type;
    v.data = header.data;
  }
  std::vector<std::string> before(oldSlots);
  for (int i = 0; i < oldSlots; ++i) {
    before[i] = "Pold" + std::to_string(i) + " old" + std::to_string(i) + ",u,pw";
    registry.setText(kStoreKey, "M" + std::to_string(i), before[i]);
  }

  std::ostringstream out;
  const char* argv[] = {"mbxload", kFile};
  runMbxload(2, argv, out, files, registry);
  const std::string output = out.str();
  g_output = output;
  g_writes.clear();
  for (const FakeWrite& write : registry.writeLog) {
    g_writes += write.name + (write.error != 0 ? " (failed) " : " ") + write.data.c_str() + "\n";
    expect(write.type == kRegSz, "a value of another type than REG_SZ was written");
  }

  expect(output.find(kMarker) == std::string::npos, "an echo shows a password");
  expect(registry.openKeys == 0, "the key was left open");
  expect(registry.unlockedWrites == 0 && !registry.lockHeld,
         "a value was written without the load lock, or the lock was kept");
  // A byte order mark is looked at before the store is opened.
  const std::string mark = file.substr(0, 3);
  if (mark.compare(0, 2, "\xFF\xFE") == 0 || mark.compare(0, 2, "\xFE\xFF") == 0) {
    expect(output == std::string("The file \"") + kFile +
                         "\" is UTF-16 text: save it as ANSI or UTF-8 and load it again.\n",
           "UTF-16: output " + output);
    expect(registry.writeLog.empty(), "UTF-16, yet values were written");
    return 0;
  }
  const std::string text = mark == "\xEF\xBB\xBF" ? file.substr(3) : file;
  // So is a first line break of a run of carriage returns, before any line
  // feed or Ctrl-Z, that neither a line feed nor a Ctrl-Z nor the very end
  // follows.
  const size_t firstBreak = text.find_first_of(std::string("\n\x1a\r", 3));
  const size_t afterRun = firstBreak != std::string::npos && text[firstBreak] == '\r'
                              ? text.find_first_not_of('\r', firstBreak)
                              : std::string::npos;
  if (afterRun != std::string::npos && text[afterRun] != '\n' && text[afterRun] != '\x1a') {
    expect(output == std::string("The file \"") + kFile +
                         "\" has lines ended by CR alone: save it with CR LF or LF line ends "
                         "and load it again.\n",
           "CR alone: output " + output);
    expect(registry.writeLog.empty(), "CR alone, yet values were written");
    return 0;
  }
  // The lock is taken before the header is read.
  if (registry.lockError != 0 || registry.beginError != 0) {
    expect(output == (registry.lockError == 6
                          ? "Could not lock the mail store - error 6: nothing was written\n"
                          : "The mail store is in use by another load: nothing was written\n"),
           "lock failed: output " + output);
    expect(registry.writeLog.empty(), "the lock failed, yet values were written");
    return 0;
  }
  if (!header.usable) {
    expect(output == "Service has not been installed\n", "not installed: output " + output);
    expect(registry.writeLog.empty(), "not installed, yet values were written");
    return 0;
  }

  // The run as the rules make it.
  RunModel model;
  std::vector<LineModel> lines;
  for (const std::string& line : readLines(text))
    lines.push_back(model.line(static_cast<int>(lines.size()) + 1, line));

  // Value by value, replay the writes: one P slot per accepted line, densely
  // in file order, a failed one leaving its index to the next; then E up to
  // the old count; "Version" right after each slot write that grows the
  // count. In a transaction, a write that loses it ends the run: no later
  // line, no blanking, no summary, and the store as it was.
  const bool transaction = registry.transactions;
  int32_t count = header.count;
  int made = 0;
  size_t w = 0;
  bool lost = false;
  std::vector<std::string> after = before;  // the slots as they must end up
  auto slotWrite = [&](int index, const std::string& text) {
    const std::string name = "M" + std::to_string(index);
    expect(w < registry.writeLog.size(), "missing write of " + name);
    const FakeWrite write = registry.writeLog[w++];
    expect(write.name == name, "wrote " + write.name + " in place of " + name);
    expect(write.data == text + '\0', name + " written as " + write.data + " in place of " + text);
    if (index >= count) {
      count = index + 1;
      const std::string version =
          format("%lld %lld", header.major, header.minor) + format(" %lld", count) + '\0';
      expect(w < registry.writeLog.size() && registry.writeLog[w].name == "Version",
             "the count grew to " + std::to_string(count) + " without a header write");
      const std::string& got = registry.writeLog[w++].data;
      expect(got == version, "header written as " + got);
    }
    if (write.error == 0) {
      if (after.size() <= static_cast<size_t>(index))
        after.resize(index + 1, "<missing>");
      after[index] = text;
    }
    return write.error == 0;
  };
  std::string want = format("Version %lld.%02lld\n", header.major, header.minor);
  int removed = 0;
  if (!transaction) {
    for (const LineModel& m : lines) {
      want += m.output;
      if (!m.accepted)
        continue;
      if (slotWrite(made, m.slot))
        ++made;
      else
        want += "Could not set registry entry\n--> " + m.echo;
      if (lost)
        break;
    }
    // Blanking ends at the highest slot the store holds: the old slots and
    // those the run made.
    const int held = std::max(oldSlots, made);
    const int blankEnd = header.count < held ? static_cast<int>(header.count) : held;
    for (int i = made; i < blankEnd && !lost; ++i)
      if (slotWrite(i, "E"))
        ++removed;
      else if (lost)
        want += "Could not set registry entry\n";
    if (w != registry.writeLog.size())
      fail("more writes than the run needs: " + registry.writeLog[w].name);
  } else {
    // In one transaction the writes go in the registry's order, many at a
    // call, and an entry whose value is refused is found and dropped: what
    // is checked is the outcome. The output names the refused entries, each
    // of them met a failed write of its text, and the store ends as a run
    // value by value with those entries refused leaves it; a loss ends the
    // writes and the output there.
    const std::string failure = "Could not set registry entry\n";
    auto failedWrite = [&](const std::string& text) {
      for (const FakeWrite& write : registry.writeLog)
        if (write.error != 0 && write.data == text + '\0')
          return true;
      return false;
    };
    for (const LineModel& m : lines) {
      want += m.output;
      if (!m.accepted)
        continue;
      const std::string told = failure + "--> " + m.echo;
      if (output.compare(want.size(), told.size(), told) != 0) {
        if (after.size() <= static_cast<size_t>(made))
          after.resize(made + 1, "<missing>");
        after[made++] = m.slot;
        continue;
      }
      expect(failedWrite(m.slot), "told as refused, but no write of it failed: " + m.echo);
      want += told;
      if (made + 1 > count)
        count = made + 1;  // as the refused write of that slot raises it
      if (want.size() == output.size()) {
        lost = true;
        break;
      }
    }
    if (!lost && output.compare(want.size(), std::string::npos, failure) == 0) {
      want += failure;  // lost while emptying slots, or at the commit
      lost = true;
    }
    if (made > 0 && made > count)
      count = made;
    const int held = std::max(oldSlots, made);
    const int blankEnd = header.count < held ? static_cast<int>(header.count) : held;
    for (int i = made; i < blankEnd && !lost; ++i) {
      const std::string name = "M" + std::to_string(i);
      if (registry.text(kStoreKey, name) == "E") {
        after[i] = "E";
        ++removed;
      } else {
        expect(failedWrite("E"), name + " was not emptied, yet no write of it failed");
      }
    }
    int versions = 0;
    for (size_t i = 0; i < registry.writeLog.size(); ++i)
      if (registry.writeLog[i].name == "Version") {
        ++versions;
        expect(i + 1 == registry.writeLog.size(), "Version written before the end");
      }
    expect(versions <= 1, "Version written more than once");
    if (losing >= 0)
      expect(static_cast<int>(registry.writeLog.size()) <= losing + 1,
             "a write after the one that lost the transaction");
  }
  if (!lost)
    want += format("%lld entries made (%lld removed)\n", made, removed);
  expect(output == want, "output differs:\n--- got\n" + output + "--- want\n" + want);
  if (transaction)
    expect(!registry.inTransaction, "the transaction was left open");
  if (lost) {
    // Nothing of the run is kept.
    expect(registry.keys[kStoreKey]["Version"].data == header.data, "a lost run changed Version");
    for (int i = 0; i < oldSlots; ++i)
      expect(registry.text(kStoreKey, "M" + std::to_string(i)) == before[i],
             "a lost run changed M" + std::to_string(i));
    expect(registry.text(kStoreKey, "M" + std::to_string(oldSlots)) == "<missing>",
           "a lost run left a new slot");
    return 0;
  }

  // The store as the mail services find it.
  const std::string version = registry.text(kStoreKey, "Version");
  if (count != header.count) {
    long long ma = 0, mi = 0, slots = -1;
    expect(std::sscanf(version.c_str(), "%lld %lld %lld", &ma, &mi, &slots) == 3 &&
               ma == header.major && mi == header.minor && slots == count,
           "Version reads " + version);
  } else {
    expect(registry.keys[kStoreKey]["Version"].data == header.data, "Version changed");
  }
  for (size_t i = 0; i < after.size(); ++i) {
    const std::string name = "M" + std::to_string(i);
    expect(registry.text(kStoreKey, name) == after[i],
           name + " holds " + registry.text(kStoreKey, name) + " in place of " + after[i]);
    if (after[i] != "<missing>")
      expect(static_cast<int>(i) < count || static_cast<int>(i) < oldSlots,
             "the header's count misses " + name);
  }
  // Past the count a transaction may leave "E" where a round of its writes
  // went further than the slots the run ends with.
  for (const auto& value : registry.keys[kStoreKey])
    if (int index = 0; parseSlotName(value.first.c_str(), &index) && index >= count &&
                       index >= oldSlots)
      expect(transaction && registry.text(kStoreKey, value.first) == "E",
             "the header's count misses " + value.first);

  // The export of that store loads into an empty store as exactly the
  // mailbox slots it did not name as left out, in slot order.
  std::ostringstream exported;
  std::ostringstream leftOut;
  const char* exportArgs[] = {"mbxload", "--export"};
  const int status = runMbxload(2, exportArgs, exported, files, registry, &leftOut);
  expect(status == (leftOut.str().empty() ? 0 : 1), "export exit status " + std::to_string(status));
  std::map<int, std::string> kept;
  const int32_t slotCount = parseHeader(version.substr(0, version.find('\0'))).slotCount;
  for (const auto& value : registry.keys[kStoreKey]) {
    int index = 0;
    if (parseSlotName(value.first.c_str(), &index) && index < slotCount &&
        value.second.data.size() > 1 && value.second.data[0] == 'P' &&
        leftOut.str().find("mbxload: " + value.first + " left out: ") == std::string::npos)
      kept[index] = value.second.data.substr(0, value.second.data.find('\0'));
  }
  FakeRegistry empty;
  empty.setText(kStoreKey, "Version", "1 0 0");
  FakeFileSystem exportFiles;
  exportFiles.files["export.txt"] = exported.str();
  std::ostringstream reloaded;
  const char* loadArgs[] = {"mbxload", "export.txt"};
  runMbxload(2, loadArgs, reloaded, exportFiles, empty);
  expect(reloaded.str() == "Version 1.00\n" + std::to_string(kept.size()) +
                               " entries made (0 removed)\n",
         "the export loads as\n" + reloaded.str() + "--- export\n" + exported.str());
  int i = 0;
  for (const auto& slot : kept) {
    const std::string name = "M" + std::to_string(i++);
    expect(empty.text(kStoreKey, name) == slot.second,
           "the export gives " + name + " as " + empty.text(kStoreKey, name) + " in place of " +
               slot.second + "\n--- export\n" + exported.str());
  }
  return 0;
}
