#include "Wardendll.h"

#include <openssl/rand.h>

#include <cmath>

#include "Settings.h"
#include "Stationlist.h"
#include "Vtdxml.h"
#include "Writevalues.h"
#include "Xmltext.h"
#include "rtl/codepage.h"
#include "rtl/exception.h"
#include "rtl/paths.h"

using rtl::AnsiString;
using rtl::operator""_a;

std::unique_ptr<TWardenDLL_SH> WardenDLL;

namespace {

constexpr int64_t kMsPerMinute = 60 * 1000;

int64_t ToMs(rtl::TDateTime t) {
  return std::llround(t * 86400000.0);
}

// A version-4 GUID from the cryptographic random source, in its braced upper-case text form.
AnsiString NewGuidText() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw rtl::Exception("Не удалось создать идентификатор сессии"_a);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char digits[] = "0123456789ABCDEF";
  AnsiString text = "{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[b[i] >> 4];
    text += digits[b[i] & 15];
  }
  return text + "}";
}

}  // namespace

TWardenDLL_SH::TWardenDLL_SH(TUtcClock clock) : clock_(std::move(clock)) {}

TWardenDLL_SH::~TWardenDLL_SH() {
  // Permissions, failure records, sessions, the library (its DEINITIALIZE is not called), the scheme list.
  user_shemas_.clear();
  StopPulseJobs();
  err_sessions_.clear();
  sessions_per_address_.clear();
  sessions_by_access_.clear();
  sessions_by_id_.clear();
  sessions_.clear();
  module_.reset();
  mnemo_list_.reset();
}

int64_t TWardenDLL_SH::NowMs() const {
  return ToMs(clock_());
}

int32_t TWardenDLL_SH::LoadWardenDLL(const AnsiString& library_path, const AnsiString& project_path) {
  std::lock_guard lock(library_mutex_);
  module_ = LoadModule(library_path);
  if (!module_) return -3;
  initialize_ = reinterpret_cast<TWardenInitialize>(ModuleSymbol(module_, "INITIALIZE"));
  deinitialize_ = reinterpret_cast<TWardenDeinitialize>(ModuleSymbol(module_, "DEINITIALIZE"));
  login_ = reinterpret_cast<TWardenLogin>(ModuleSymbol(module_, "LOGIN"));
  check_action_ = reinterpret_cast<TWardenCheckAction>(ModuleSymbol(module_, "CHECKACTION"));
  check_user_action_rights_ =
      reinterpret_cast<TWardenCheckUserActionRights>(ModuleSymbol(module_, "CHECKUSERACTIONRIGHTS"));
  get_user_name_ = reinterpret_cast<TWardenGetUserName>(ModuleSymbol(module_, "GETUSERNAME"));
  if (!initialize_ || !deinitialize_ || !login_ || !check_action_ || !check_user_action_rights_ ||
      !get_user_name_)
    return -2;

  init_project_path_ = project_path;
  init_library_path_ = library_path;
  TWardenInitRecord record{};
  record.ProjectPath = init_project_path_.c_str();
  record.LibraryPath = init_library_path_.c_str();
  record.ModuleName = "JVision";
  return initialize_(0, &record) == 0 ? 0 : -1;
}

// --- scheme permissions ---

namespace {

const char kMnemoListFile[] = "JVision\\Mnemos\\MnemoList.xml";

// "true" once lower-cased and trimmed of blanks and control characters.
bool IsTrueText(const AnsiString& value) {
  return rtl::AnsiLowerCase(rtl::Trim(value)) == "true";
}

// Braces of an id or link id: none at all gives an empty text; a "{" anywhere drops the first character,
// then a "}" anywhere in what remains drops the last.
AnsiString BraceRule(TVTDXML& nav, const char* attribute) {
  if (!nav.HasAttr(attribute)) return {};
  AnsiString value = nav.AttrValDef(attribute, "");
  if (value.find_first_of("{}") == AnsiString::npos) return {};
  if (value.find('{') != AnsiString::npos) value.erase(0, 1);
  if (value.find('}') != AnsiString::npos && !value.empty()) value.pop_back();
  return value;
}

// The user's character of a Permissions text permits when it is there and is not "0".
bool Permits(const AnsiString& permissions, size_t user_index) {
  return user_index >= 1 && user_index <= permissions.size() && permissions[user_index - 1] != '0';
}

void ReadUsers(TVTDXML& nav, std::vector<TUserShemas>& users) {
  nav.ToElement(TNavDir::ROOT);
  if (!nav.ToElement(TNavDir::FIRST_CHILD, "UsersNames")) return;
  if (nav.ToElement(TNavDir::FIRST_CHILD, "UserName")) {
    do {
      users.push_back(TUserShemas{nav.NodeAsText(), {}});
    } while (nav.ToElement(TNavDir::NEXT_SIBLING, "UserName"));
  }
  nav.ToElement(TNavDir::ROOT);
}

// Walks the current element and its following siblings, descending into branches.
void ReadPermissions(TVTDXML& nav, std::vector<TUserShemas>& users) {
  if (nav.NodeName() == "MnemoList" && !nav.ToElement(TNavDir::FIRST_CHILD)) return;
  do {
    const AnsiString name = nav.NodeName();
    if (name == "Branch") {
      if (nav.ToElement(TNavDir::FIRST_CHILD)) {
        ReadPermissions(nav, users);
        nav.ToElement(TNavDir::PARENT_);
      }
    } else if (name == "Mnemo") {
      const AnsiString permissions = nav.ChildAsTxt("Permissions", "");
      const AnsiString id = nav.AttrValDef("ID", "");
      for (size_t i = 1; i <= users.size(); ++i)
        if (Permits(permissions, i)) users[i - 1].ShemaIds.push_back(id);
    }
  } while (nav.ToElement(TNavDir::NEXT_SIBLING));
}

AnsiString ShemaElement(TVTDXML& nav) {
  const bool popup = nav.ChildAsBool("PopUp", false);
  const bool auto_view = nav.ChildAsBool("AutoView", false);
  const bool dock = nav.ChildAsBool("DockPopup", false);
  const int32_t where = nav.ChildAsInt("WhereDockPopup", 0);
  const int type = !popup ? 0 : (auto_view ? 2 : 1);
  const int64_t join = type != 0 && dock ? static_cast<int64_t>(where) + 1 : 0;
  return "<shema id=\"" + EscapeXMLText(nav.AttrValDef("ID", "")) + "\" name=\"" +
         EscapeXMLText(nav.ChildAsTxt("Name", "")) + "\" img=\"\" fullname=\"" +
         EscapeXMLText(nav.ChildAsTxt("Comments", "")) + "\" type=\"" + rtl::IntToStr(type) + "\" join=\"" +
         rtl::IntToStr(join) + "\"/>";
}

AnsiString GroupOpening(TVTDXML& nav, bool is_virtual) {
  AnsiString tag = "<group id=\"" + EscapeXMLText(BraceRule(nav, "id")) + "\" name=\"" +
                   EscapeXMLText(nav.AttrValDef("Name", "")) + "\" img=\"\" fullname=\"\"";
  if (is_virtual)
    tag += " linkid=\"" + EscapeXMLText(BraceRule(nav, "linkid")) + "\" isvirt=\"1\" chgpath=\"" +
           EscapeXMLText(nav.AttrValDef("changepath", "")) + "\"";
  if (IsTrueText(nav.AttrValDef("isthispath", "")))
    tag += " isthis=\"1\" thispath=\"" + EscapeXMLText(nav.AttrValDef("thispath", "")) + "\"";
  return tag + ">";
}

// The tree of the current element and its following siblings for the user at user_index.
AnsiString ShemaTree(TVTDXML& nav, size_t user_index) {
  AnsiString out;
  if (nav.NodeName() == "MnemoList" && !nav.ToElement(TNavDir::FIRST_CHILD)) return out;
  do {
    const AnsiString name = nav.NodeName();
    if (name == "Branch") {
      const bool is_virtual = IsTrueText(nav.AttrValDef("isvirtual", ""));
      const AnsiString opening = GroupOpening(nav, is_virtual);
      AnsiString children;
      if (nav.ToElement(TNavDir::FIRST_CHILD)) {
        children = ShemaTree(nav, user_index);
        nav.ToElement(TNavDir::PARENT_);
      }
      if (!children.empty() || is_virtual) out += opening + children + "</group>";
    } else if (name == "Mnemo") {
      if (Permits(nav.ChildAsTxt("Permissions", ""), user_index)) out += ShemaElement(nav);
    }
  } while (nav.ToElement(TNavDir::NEXT_SIBLING));
  return out;
}

}  // namespace

bool TWardenDLL_SH::LoadMnemoList(const AnsiString& programs_folder, const AnsiString& project_path,
                                  AnsiString& error_text) {
  const AnsiString path = rtl::ExtractFilePath(project_path) + kMnemoListFile;
  std::unique_ptr<TVTDXML> nav;
  try {
    nav = std::make_unique<TVTDXML>(programs_folder);
  } catch (const rtl::Exception&) {
    error_text = "Не удалось создать переменную VTDXML"_a;
    return false;
  }
  if (!rtl::FileExists(path)) {
    error_text = "Отсутствует файл JVision\\Mnemos\\MnemoList.xml"_a;
    return false;
  }
  AnsiString message;
  if (!nav->TryParseFile(path, message)) {
    error_text = message;
    return false;
  }
  nav->ToElement(TNavDir::ROOT);
  if (!nav->ToElement(TNavDir::FIRST_CHILD)) {
    error_text = "Нет элементов в файле JVision\\Mnemos\\MnemoList.xml"_a;
    return false;
  }
  std::vector<TUserShemas> users;
  ReadUsers(*nav, users);
  nav->ToElement(TNavDir::ROOT);
  ReadPermissions(*nav, users);
  nav->ToElement(TNavDir::ROOT);

  std::lock_guard lock(lists_mutex_);
  user_shemas_ = std::move(users);
  mnemo_list_ = std::move(nav);
  return true;
}

int TWardenDLL_SH::ShemaUserIndexLocked(const AnsiString& user_name) const {
  for (size_t i = 0; i < user_shemas_.size(); ++i)
    if (user_shemas_[i].UserName == user_name) return static_cast<int>(i);
  const AnsiString lower = rtl::AnsiLowerCase(user_name);
  for (size_t i = 0; i < user_shemas_.size(); ++i)
    if (rtl::AnsiLowerCase(user_shemas_[i].UserName) == lower) return static_cast<int>(i);
  return -1;
}

bool TWardenDLL_SH::UserMayOpenShema(const AnsiString& user_name, const AnsiString& shema_id) {
  std::lock_guard lock(lists_mutex_);
  const int index = ShemaUserIndexLocked(user_name);
  if (index < 0) return false;
  for (const AnsiString& id : user_shemas_[static_cast<size_t>(index)].ShemaIds)
    if (id == shema_id) return true;
  return false;
}

bool TWardenDLL_SH::BuildShemasXML(AnsiString& text, const AnsiString& user_name) {
  std::lock_guard lock(lists_mutex_);
  if (!mnemo_list_) return false;
  const int index = ShemaUserIndexLocked(user_name);
  if (index < 0) return false;
  mnemo_list_->ToElement(TNavDir::ROOT);
  text += ShemaTree(*mnemo_list_, static_cast<size_t>(index) + 1);
  mnemo_list_->ToElement(TNavDir::ROOT);
  return true;
}

// --- sessions ---

bool TWardenDLL_SH::ParseSessionKey(const AnsiString& id, SessionKey& key) {
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  uint64_t parts[2] = {0, 0};
  int digits = 0;
  for (size_t i = 1; i < 37; ++i) {
    const char c = id[i];
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (c != '-') return false;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return false;
    uint64_t& part = parts[digits / 16];
    part = (part << 4) | static_cast<uint64_t>(v);
    ++digits;
  }
  key.high = parts[0];
  key.low = parts[1];
  return true;
}

TWardenDLL_SH::SessionList::iterator TWardenDLL_SH::FindByIdLocked(const AnsiString& id) {
  SessionKey key;
  if (!ParseSessionKey(id, key)) return sessions_.end();
  auto found = sessions_by_id_.find(key);
  return found == sessions_by_id_.end() ? sessions_.end() : found->second;
}

void TWardenDLL_SH::ExpireSessionsLocked(int64_t now_ms) {
  const int64_t life_ms = static_cast<int64_t>(LifeTimeSess) * kMsPerMinute;
  while (!sessions_by_access_.empty() && now_ms - sessions_by_access_.begin()->first > life_ms)
    EraseSessionLocked(sessions_by_access_.begin()->second);
}

void TWardenDLL_SH::EraseSessionLocked(SessionList::iterator it) {
  const TSession& s = it->session;
  auto count = sessions_per_address_.find(s.IpVar + s.RemoteAddr);
  if (count != sessions_per_address_.end() && --count->second <= 0) sessions_per_address_.erase(count);
  SessionKey key;
  if (ParseSessionKey(s.SessionId, key)) sessions_by_id_.erase(key);
  sessions_by_access_.erase(it->access_pos);
  sessions_.erase(it);
}

void TWardenDLL_SH::SetAccessLocked(SessionList::iterator it, rtl::TDateTime now) {
  it->session.LastAccessTime = now;
  sessions_by_access_.erase(it->access_pos);
  it->access_pos = sessions_by_access_.emplace(ToMs(now), it);
}

TWardenDLL_SH::SessionList::iterator TWardenDLL_SH::CreateSessionLocked(const AnsiString& user_name,
                                                                        const AnsiString& user_agent,
                                                                        const AnsiString& ip_var,
                                                                        const AnsiString& remote_addr,
                                                                        rtl::TDateTime now) {
  TSession s;
  s.UserName = user_name;
  SessionKey key;
  do {
    s.SessionId = NewGuidText();
  } while (!ParseSessionKey(s.SessionId, key) || sessions_by_id_.count(key));
  s.UserAgent = user_agent;
  s.IpVar = ip_var;
  s.RemoteAddr = remote_addr;
  s.CreateTime = now;
  s.LastAccessTime = now;
  auto it = sessions_.insert(sessions_.end(), SessionEntry{std::move(s), {}});
  it->access_pos = sessions_by_access_.emplace(ToMs(now), it);
  sessions_by_id_.emplace(key, it);
  ++sessions_per_address_[ip_var + remote_addr];
  return it;
}

int32_t TWardenDLL_SH::CountByAddressLocked(const AnsiString& key) const {
  if (key.empty()) return 0;
  auto it = sessions_per_address_.find(key);
  return it == sessions_per_address_.end() ? 0 : it->second;
}

std::optional<TSession> TWardenDLL_SH::CreateSession(const AnsiString& user_name,
                                                     const AnsiString& user_agent, const AnsiString& ip_var,
                                                     const AnsiString& remote_addr) {
  const rtl::TDateTime now = clock_();
  std::lock_guard lock(lists_mutex_);
  ExpireSessionsLocked(ToMs(now));
  if (user_name.empty()) return std::nullopt;
  return CreateSessionLocked(user_name, user_agent, ip_var, remote_addr, now)->session;
}

std::optional<TSession> TWardenDLL_SH::FindSession(const AnsiString& session_id, const AnsiString& user_agent,
                                                   const AnsiString& ip_var, const AnsiString& remote_addr) {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(lists_mutex_);
  ExpireSessionsLocked(now_ms);
  auto found = FindByIdLocked(session_id);
  if (found == sessions_.end()) return std::nullopt;
  const TSession& s = found->session;
  if (s.UserAgent != user_agent || s.IpVar != ip_var || s.RemoteAddr != remote_addr) return std::nullopt;
  return s;
}

int32_t TWardenDLL_SH::SessionCount() {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(lists_mutex_);
  ExpireSessionsLocked(now_ms);
  return static_cast<int32_t>(sessions_.size());
}

int32_t TWardenDLL_SH::CountSessionsByAddress(const AnsiString& key) {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(lists_mutex_);
  ExpireSessionsLocked(now_ms);
  return CountByAddressLocked(key);
}

void TWardenDLL_SH::ExpireSessions() {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(lists_mutex_);
  ExpireSessionsLocked(now_ms);
}

std::vector<TSession> TWardenDLL_SH::Sessions() {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(lists_mutex_);
  ExpireSessionsLocked(now_ms);
  std::vector<TSession> out;
  out.reserve(sessions_.size());
  for (const auto& e : sessions_) out.push_back(e.session);
  return out;
}

bool TWardenDLL_SH::TouchSession(const AnsiString& session_id) {
  const rtl::TDateTime now = clock_();
  std::lock_guard lock(lists_mutex_);
  auto found = FindByIdLocked(session_id);
  if (found == sessions_.end()) return false;
  SetAccessLocked(found, now);
  return true;
}

bool TWardenDLL_SH::MarkDataChange(const AnsiString& session_id) {
  const rtl::TDateTime now = clock_();
  std::lock_guard lock(lists_mutex_);
  auto found = FindByIdLocked(session_id);
  if (found == sessions_.end()) return false;
  found->session.LastChangeDataTime = now;
  SetAccessLocked(found, now);
  return true;
}

// --- pulse-write jobs ---

namespace {

bool MayWrite(uint8_t kind, int32_t right_ac, int32_t right_dc) {
  return (kind == PASSP_KIND_ANALOG && right_ac == 0) || (kind == PASSP_KIND_DISCRETE && right_dc == 0);
}

uint64_t NowFileTime() {
  return rtl::DateTimeToFileTime(rtl::NowUTC());
}

// The pulse: RANGE at once, VAL after the delay. A text that does not convert ends the job unwritten.
void RunPulse(THandleThread& job) {
  TPasspState key{};
  if (ParsePidText(job.Pid, key) != 0 || !Stations) return;
  const std::optional<TPasspState> stored = Stations->FindPassp(key);
  if (!stored || job.Cancel) return;
  TPasspState record = *stored;
  record.Time = NowFileTime();
  if (SetRecordValue(record, stored->Kind, job.Range, true) != TValueResult::Ok) return;
  const bool may = MayWrite(stored->Kind, job.RightAC, job.RightDC);
  if ((may ? Stations->WritePasspValue(record) : -2) != 0) return;

  const int32_t ms = rtl::TryStrToInt(job.Atime).value_or(0);
  {
    std::unique_lock lock(job.WakeMutex);
    auto cancelled = [&] { return job.Cancel.load() != 0; };
    if (ms < 0)
      job.Wake.wait(lock, cancelled);
    else
      job.Wake.wait_for(lock, std::chrono::milliseconds(ms), cancelled);
  }
  if (job.Cancel) return;

  record.Time = NowFileTime();
  if (SetRecordValue(record, stored->Kind, job.Val, true) != TValueResult::Ok) return;
  if (may) Stations->WritePasspValue(record);
}

void TimedWriteThread(TWardenDLL_SH* binding, std::shared_ptr<THandleThread> job) noexcept {
  try {
    if (binding->FindPulseJob(job.get()) && rtl::AnsiLowerCase(job->Seq) == "puls") RunPulse(*job);
  } catch (...) {
  }
  job->Done = 1;
}

}  // namespace

int32_t TWardenDLL_SH::QueuePulseWrite(const TSession& session, const AnsiString& pid, const AnsiString& val,
                                       const AnsiString& range, const AnsiString& seq,
                                       const AnsiString& atime) {
  auto job = std::make_shared<THandleThread>();
  job->Pid = pid;
  job->Val = val;
  job->Range = range;
  job->Seq = seq;
  job->Atime = atime;
  job->RightAC = session.RightAC;
  job->RightDC = session.RightDC;
  {
    std::lock_guard lock(lists_mutex_);
    pulse_jobs_.push_back(job);
    job->Index = static_cast<int32_t>(pulse_jobs_.size()) - 1;
    // Started under the lock, so that the job's handle is set before anyone joins it.
    job->Thread = std::thread(TimedWriteThread, this, job);
  }
  MarkDataChange(session.SessionId);
  return 0;
}

std::shared_ptr<THandleThread> TWardenDLL_SH::FindPulseJob(const THandleThread* job) {
  PurgePulseJobs();
  std::lock_guard lock(lists_mutex_);
  for (const auto& j : pulse_jobs_)
    if (j.get() == job) return j;
  return nullptr;
}

void TWardenDLL_SH::PurgePulseJobs() {
  std::vector<std::shared_ptr<THandleThread>> finished;
  {
    std::lock_guard lock(lists_mutex_);
    for (auto it = pulse_jobs_.begin(); it != pulse_jobs_.end();) {
      if ((*it)->Done) {
        finished.push_back(std::move(*it));
        it = pulse_jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& job : finished)
    if (job->Thread.joinable() && job->Thread.get_id() != std::this_thread::get_id()) job->Thread.join();
}

void TWardenDLL_SH::StopPulseJobs() {
  std::list<std::shared_ptr<THandleThread>> jobs;
  {
    std::lock_guard lock(lists_mutex_);
    jobs.swap(pulse_jobs_);
  }
  for (auto& job : jobs) {
    {
      std::lock_guard lock(job->WakeMutex);
      job->Cancel = 1;
    }
    job->Wake.notify_all();
  }
  for (auto& job : jobs)
    if (job->Thread.joinable()) job->Thread.join();
}

size_t TWardenDLL_SH::PulseJobCount() {
  std::lock_guard lock(lists_mutex_);
  return pulse_jobs_.size();
}

// --- failure records ---

void TWardenDLL_SH::ExpireErrSessLocked(int64_t now_ms) {
  const int64_t lock_ms = static_cast<int64_t>(TimeLockSess) * kMsPerMinute;
  for (auto it = err_sessions_.begin(); it != err_sessions_.end();) {
    if (now_ms - ToMs(it->Time) > lock_ms)
      it = err_sessions_.erase(it);
    else
      ++it;
  }
}

std::list<TErrSess>::iterator TWardenDLL_SH::FindErrLocked(const AnsiString& ip_var,
                                                           const AnsiString& remote_addr) {
  for (auto it = err_sessions_.begin(); it != err_sessions_.end(); ++it)
    if (it->IpVar == ip_var && it->RemoteAddr == remote_addr) return it;
  return err_sessions_.end();
}

std::optional<TErrSess> TWardenDLL_SH::FindErrSess(const AnsiString& ip_var, const AnsiString& remote_addr) {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(lists_mutex_);
  ExpireErrSessLocked(now_ms);
  auto it = FindErrLocked(ip_var, remote_addr);
  if (it == err_sessions_.end()) return std::nullopt;
  return *it;
}

std::optional<TErrSess> TWardenDLL_SH::CreateErrSess(const AnsiString& user_name,
                                                     const AnsiString& user_agent, const AnsiString& ip_var,
                                                     const AnsiString& remote_addr) {
  const rtl::TDateTime now = clock_();
  std::lock_guard lock(lists_mutex_);
  ExpireErrSessLocked(ToMs(now));
  if (FindErrLocked(ip_var, remote_addr) != err_sessions_.end()) return std::nullopt;
  err_sessions_.push_back(TErrSess{MaxCountErr, 0, user_name, user_agent, ip_var, remote_addr, now});
  return err_sessions_.back();
}

void TWardenDLL_SH::RemoveErrSess(const AnsiString& ip_var, const AnsiString& remote_addr) {
  std::lock_guard lock(lists_mutex_);
  auto it = FindErrLocked(ip_var, remote_addr);
  if (it != err_sessions_.end()) err_sessions_.erase(it);
}

void TWardenDLL_SH::ExpireErrSess() {
  const int64_t now_ms = NowMs();
  std::lock_guard lock(lists_mutex_);
  ExpireErrSessLocked(now_ms);
}

// --- log-in and restore ---

TLoginResult TWardenDLL_SH::LogIn(const AnsiString& user_name, const AnsiString& password, bool hash_flag,
                                  const AnsiString& user_agent, const AnsiString& ip_var,
                                  const AnsiString& remote_addr) {
  std::lock_guard library_lock(library_mutex_);
  // Asked first, whatever the client's lock-out state; an unbound entry point refuses.
  const int32_t verdict = login_ ? login_(0, user_name.c_str(), password.c_str(), hash_flag ? 1 : 0) : 1;

  TLoginResult result;
  AnsiString session_id;
  {
    const rtl::TDateTime now = clock_();
    const int64_t now_ms = ToMs(now);
    std::lock_guard lock(lists_mutex_);
    ExpireSessionsLocked(now_ms);
    ExpireErrSessLocked(now_ms);
    const int32_t held = CountByAddressLocked(ip_var + remote_addr);
    auto err = FindErrLocked(ip_var, remote_addr);
    const bool over_cap = held >= MaxCountIpVar;
    // No session is made for an empty name, so such an acceptance counts as a failure.
    const bool refused =
        verdict != 0 || over_cap || (err != err_sessions_.end() && err->Locked()) || user_name.empty();
    if (refused) {
      if (err == err_sessions_.end())
        err = err_sessions_.insert(err_sessions_.end(),
                                   TErrSess{MaxCountErr, 0, user_name, user_agent, ip_var, remote_addr, now});
      ++err->FailureCount;
      if (err->Locked() || over_cap) {
        result.Status = AuthLockedOut;
      } else {
        err->Time = now;
        result.Status = AuthRefused;
      }
      return result;
    }
    if (err != err_sessions_.end()) err_sessions_.erase(err);
    session_id = CreateSessionLocked(user_name, user_agent, ip_var, remote_addr, now)->session.SessionId;
  }

  // Still under the library lock: the answers are for the user just accepted.
  int32_t right_ac = -2, right_dc = -2;
  if (check_action_) {
    right_ac = check_action_(0, "AC", 0, 0);
    right_dc = check_action_(0, "DC", 0, 0);
  }
  {
    std::lock_guard lock(lists_mutex_);
    auto found = FindByIdLocked(session_id);
    if (found != sessions_.end()) {
      found->session.RightAC = right_ac;
      found->session.RightDC = right_dc;
    }
  }
  result.Status = AuthOk;
  result.SessionId = session_id;
  return result;
}

TRestoreResult TWardenDLL_SH::Restore(const AnsiString& session_id, const AnsiString& user_agent,
                                      const AnsiString& ip_var, const AnsiString& remote_addr) {
  const rtl::TDateTime now = clock_();
  const int64_t now_ms = ToMs(now);
  std::lock_guard lock(lists_mutex_);
  ExpireErrSessLocked(now_ms);
  auto err = FindErrLocked(ip_var, remote_addr);
  ExpireSessionsLocked(now_ms);
  TRestoreResult result;
  auto found = FindByIdLocked(session_id);
  if (found == sessions_.end()) return result;
  const TSession& s = found->session;
  if (s.UserAgent != user_agent || s.IpVar != ip_var || s.RemoteAddr != remote_addr) return result;
  if (err != err_sessions_.end() && err->Locked()) return result;
  if (err != err_sessions_.end()) err_sessions_.erase(err);
  SetAccessLocked(found, now);
  result.Status = AuthOk;
  result.UserName = found->session.UserName;
  return result;
}
