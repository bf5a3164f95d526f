#pragma once
// Environment switches of the kernel pack and its cached device facts. Each
// switch is read once per process, through the settings store, on first need;
// later changes of the environment do not reach a running process.
#include <atomic>
#include <cstdint>

namespace quillet::packs::cuda {

// The variable's text when it has 1 to 127 characters, else null (missing,
// empty and over-long values all count as unset). The text lives in a
// per-thread ring of 16 slots and stays valid for 16 further reads.
const char* read_env_switch(const char* name);

// Value forms applied to read_env_switch's text.
bool switch_present(const char* name);                  // any text
bool switch_not_zero(const char* name);                 // text other than "0"
char switch_first_char(const char* name);               // first character, or 0
int switch_number(const char* name, int unset_value);   // atoi; unset gives unset_value

// Shared switches.
bool pdl_disabled();                          // QUILLET_NO_PDL, presence form
std::uint32_t norm_threads();                 // QUILLET_NORM_NTH
std::uint32_t wide_norm_threads(std::uint32_t rows);     // QUILLET_NORM_WIDE_NTH, quiet getter
std::uint32_t wide_norm_threads_ws(std::uint32_t rows);  // same switch, always reports its mode
bool glu2_fuse_enabled();                     // QUILLET_GLU2_FUSE

// Device facts of the device current at the first query, cached for the process.
int device_cc_major();
int device_cc_minor();
int device_sm_count();  // 0 when the query failed
int device_smem_per_sm();
int device_smem_optin();

// Programmatic-launch capability shared by every launcher: -1 unknown,
// 0 not used, 1 used (major >= 9). Computed on first need.
int pdl_capable_state();
bool pdl_capable();

// A switch read once per process in one value form and cached; define it as a
// function-local or namespace-scope static. reset_pack_caches_for_testing
// forgets every one that has been read.
class CachedSwitch {
 public:
  enum class Form : std::uint8_t { Presence, NotZero, FirstChar, Number };
  constexpr CachedSwitch(const char* name, Form form, int unset_value = 0)
      : name_(name), form_(form), unset_(unset_value) {}
  // Presence and not-zero forms: 1 or 0; first character: the character (0
  // when unset); number: atoi, or unset_value when unset.
  int value();
  bool on() { return value() != 0; }
  const char* name() const { return name_; }

 private:
  friend void reset_pack_caches_for_testing();
  const char* name_;
  Form form_;
  int unset_;
  std::atomic<int> state_{0};  // 0 unread, 1 read
  std::atomic<int> value_{0};
  CachedSwitch* next_ = nullptr;
};

// Forgets every cached switch and device fact (tests only).
void reset_pack_caches_for_testing();

}  // namespace quillet::packs::cuda
