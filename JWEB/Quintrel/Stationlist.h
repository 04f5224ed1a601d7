// The live-value store: the polled passports in polling groups whose records the live-data library
// writes in place, a mirror copy of each, and the change journal that the library's callback fills.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Da_types.h"
#include "Journal.h"
#include "rtl/ansistring.h"
#include "rtl/datetime.h"
#include "rtl/stringlist.h"

// 1 while a comparison runs or a request restarts the polling; its address goes to the library with every
// polling group and comes back to the callback.
extern std::atomic<uint8_t> CompareBusy;
static_assert(sizeof(std::atomic<uint8_t>) == 1 && std::atomic<uint8_t>::is_always_lock_free);
// Local date-times of the last comparison's begin and end; 0 until the first.
extern std::atomic<rtl::TDateTime> BegTimeCompare;
extern std::atomic<rtl::TDateTime> EndTimeCompare;
// The same begin on the monotonic clock, in milliseconds; 0 until the first. Ages are measured on it.
extern std::atomic<int64_t> BegTimeCompareMonoMs;
int64_t MonotonicMs();

// Waits up to timeout_ms until CompareBusy is 0 and sets it to 1 in the same step; false after the
// time-out, CompareBusy untouched. A restart holds it around its work so that it never overlaps a
// comparison.
bool TakeCompareBusy(int32_t timeout_ms);
// CompareBusy := 0.
void ReleaseCompareBusy();

// The polling callback handed to the library: compares the store's records with their mirror copies and
// journals the changes. The byte it gets back is CompareBusy.
extern "C" void CompareValuesPassp(uint8_t* busy) noexcept;

// Records that keep their address once appended: the library holds them while their group exists.
class TPasspRecords {
 public:
  size_t size() const { return size_; }
  TPasspState& operator[](size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  const TPasspState& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  void push_back(const TPasspState& record);
  void pop_back() { --size_; }
  // How many records from i on lie next to each other in memory.
  size_t ContiguousFrom(size_t i) const { return std::min(size_ - i, kChunk - i % kChunk); }

 private:
  static constexpr size_t kChunk = 4096;
  std::vector<std::unique_ptr<TPasspState[]>> chunks_;
  size_t size_ = 0;
};

struct TGroup {
  int32_t Station = 0;  // station of the passport that made the group; informational
  int32_t Handle = 0;   // from CREATEGROUP2; valid while Created
  bool Created = false;
  TPasspRecords Records;
};

// A full read: the value lines, each followed by CR LF, how many there are, and the last journal number
// taken just before the records were read, from which the client continues (the values are those of the
// journal at that number, or newer).
struct TFullValues {
  std::shared_ptr<const rtl::AnsiString> text;
  int32_t count = 0;
  int32_t topoint = 0;
};

class TStations {
 public:
  // Empty lists; the last journal number is the "Current" setting. The store is the callback's target.
  TStations();
  // Stops and deletes the library's groups, hands the last journal number to "Current" and releases the
  // library, except that a group that did not suspend or clear keeps its records and the library.
  ~TStations();
  TStations(const TStations&) = delete;
  TStations& operator=(const TStations&) = delete;

  // -1 when the library did not load, else the result of its initialisation (0 = ready).
  int32_t StartFeedlink(const rtl::AnsiString& library_path, const rtl::AnsiString& project_path);

  // 0: the passport joins the (one) polling group; -1: it is polled already, or adding failed. A passport
  // added once polling runs reaches the library with the next restart.
  int32_t AddPasspToPoll(const TPasspState& record);
  // 0, or -2 when a group did not resume. Resets CompareBusy first.
  int32_t StartPollingGroups();
  // Deletes the library's groups, empties the journal (numbering goes on) and creates them again; 0 or
  // -2. The caller holds CompareBusy (TakeCompareBusy) for the duration.
  int32_t RestartPollingGroups();
  // Asks the library to poll every group anew, then pauses the caller for one second.
  void NeedStartPollingGroups();

  // A copy of the store's record of that passport, or none.
  std::optional<TPasspState> FindPassp(const TPasspState& key) const;
  // Puts the time and, by the kind of the store's record, the value of the argument into the store's
  // record and sends it to the process: -1 no polling group, -2 not polled, else WRITEPASSPORT's result.
  int32_t WritePasspValue(const TPasspState& record);

  int32_t GetPasspCount() const;
  int32_t GetGroupCount() const;
  int32_t GetGroupPasspCount(int32_t group) const;
  // The station of the passport that made the group; -1 for an index not below the group count.
  int32_t GetGroupStation(int32_t group) const;
  std::optional<TPasspState> GetGroupPassp(int32_t group, int32_t index) const;

  int32_t LastNumber() const { return last_number_.load(); }
  void SetLastNumber(int32_t n);

  // --- the change journal ---

  // One comparison of every polled record with its mirror copy; the callback runs it holding CompareBusy.
  void CompareValues();
  // True once CompareBusy is 0 (at once when it is), false after timeout_ms.
  static bool WaitCompareFree(int32_t timeout_ms);
  // After WaitCompareFree(TimeOutUpd): the entry numbered n, or none (also when the wait timed out).
  std::optional<TSnapShot> FindJournalEntry(int32_t n) const;
  std::optional<TSnapShot> FindNextJournalEntry(int32_t n) const;
  void ClearJournal();
  // Value lines of the current values: of the "PIDS[]" passports of fields up to the first that does not
  // parse, or of every passport when fields is null. A passport's line is made again only when its record
  // changed; records are read again only after a poll, a write or an addition may have changed them.
  TFullValues GetFullPidsValue(const rtl::TStringList* fields) const;
  // Value lines of the journal entries after client (only those of the "PIDS[]" passports when fields is
  // given); when client is not in the journal the current values with type "full". current is the number
  // to continue from.
  void GetUpdPidsValue(const rtl::TStringList* fields, rtl::TStringList& lines, int32_t client,
                       int32_t& current, rtl::AnsiString& type) const;
  // GetUpdPidsValue again whenever the journal or the store changes, until it gives a line or TimeOutUpd
  // ms have passed.
  void GetUpdPidsValueTimeOut(const rtl::TStringList* fields, rtl::TStringList& lines, int32_t client,
                              int32_t& current, rtl::AnsiString& type) const;
  // After WaitCompareFree(TimeOutUpd): the number of entries; 0 when the wait timed out.
  int32_t GetSnapshotCount() const;
  // One <station .../> line per polling group, from GETINFOOPROS; nothing when lines is null.
  void GetPollingInfoXML(rtl::TStringList* lines) const;

 private:
  struct Picked {
    int32_t number;
    TPasspState state;
  };
  // Library calls never run under mutex_: the library waits for a callback in flight, which takes it.
  int32_t StartGroup(TGroup& group);
  std::vector<TGroup*> GroupList() const;
  std::vector<int32_t> CreatedHandles() const;
  std::optional<size_t> IndexOf(const TPasspState& key) const;
  void PickCurrent(const rtl::TStringList* fields, std::vector<Picked>& out) const;
  void PickRequested(const std::vector<std::optional<TPasspState>>& requested,
                     std::vector<Picked>& out) const;
  struct Wanted;
  // One pass of the update read, ending by the deadline; gives the store's generation that the pass saw.
  uint64_t UpdPass(const Wanted* wanted, rtl::TStringList& lines, int32_t client, int32_t& current,
                   rtl::AnsiString& type, std::chrono::steady_clock::time_point deadline) const;
  void Changed();

  // The value line of every polled passport with the record it was made from. Immutable once made; a
  // full read that finds the records written since makes a new one, reusing the lines of the records that
  // did not change.
  struct TLineCache {
    uint64_t writes = 0;  // the count of record writes before the records were read
    int64_t zone = 0;
    int32_t digits = 0;
    std::vector<TPasspState> sources;
    std::vector<size_t> starts;  // line j is text[starts[j], starts[j + 1]), its CR LF included
    std::vector<uint8_t> kept;   // 0: made with the current time or without its value; made anew each time
    bool all_kept = false;
    rtl::AnsiString text;
  };
  std::shared_ptr<const TLineCache> LineCache() const;

  mutable std::mutex mutex_;        // groups, mirrors, index, journal
  mutable std::mutex cache_mutex_;  // line_cache_
  mutable std::shared_ptr<const TLineCache> line_cache_;
  mutable std::condition_variable changed_;
  std::atomic<uint64_t> generation_{0};  // rises with every journal or store change
  std::vector<std::unique_ptr<TGroup>> groups_;
  std::vector<std::unique_ptr<TGroup>> mirrors_;
  std::unordered_map<uint64_t, size_t> index_;  // PasspKey -> record of the first group
  TJournal journal_;
  std::atomic<int32_t> last_number_;
  bool loading_ = false;  // this store asked for the library, so it releases it
  bool bound_ = false;    // the library is loaded and bound: its entries may be called
};

extern std::unique_ptr<TStations> Stations;

// 0 with "Ok", or -1 with "Ошибка при построении дерева паспортов: " and the reason.
// One group of the catalogue's tree; a node owns its children.
class TPasspGroup;
using TListPasspGroups = std::vector<std::unique_ptr<TPasspGroup>>;
class TPasspGroup {
 public:
  rtl::AnsiString Name;  // empty for the root
  TListPasspGroups Children;
  TPasspGroup* Parent = nullptr;
  int32_t Id = -1;  // the group's id; -1 for the root
};

// The tree built at start-up; null before BuildPasspTree and after FreePasspTree.
extern std::unique_ptr<TPasspGroup> PasspTreeRoot;

// Walks the whole catalogue depth first, building the tree and offering every passport met to the
// polling list. 0 with "Ok", or -1 with "Ошибка при построении дерева паспортов: " and the reason.
int BuildPasspTree(rtl::AnsiString& result_text);
void FreePasspTree();
