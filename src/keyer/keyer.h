// The one sender: send queue, tape, the character being sent and the tone generator's state.
// The Keyer has no lock of its own; it is only ever reached through a KeyerHandle, whose single
// `with_lock` holds the one mutex for the duration of a call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "keyer/char_ring.h"
#include "keyer/signs.h"
#include "keyer/timing.h"

namespace clatterbox {

inline constexpr std::size_t TAPE_LIMIT = 20000;
inline constexpr std::size_t TAPE_TRIM = 5000;
// The most characters that wait in the queue: about six days of sending at 20 wpm.
inline constexpr std::size_t QUEUE_LIMIT = 1000000;
// The most marks kept (see Keyer::place_mark): a listening keyer waits for no more replies.
inline constexpr std::size_t MARK_LIMIT = 1024;
inline constexpr float RAMP_SECONDS = 0.005f;
inline constexpr float OUTPUT_GAIN = 0.8f;

// What is being keyed: a character or a prosign (keyer/signs.h), its element's symbol (an index
// into code_of(ch)) and key state. A tune or a half space under way shows as a space, keyed
// (the tune's mark, is_dash false) or not.
struct CurrentChar {
    char32_t ch = U' ';
    std::uint64_t symbol = 0;
    bool key_down = false;
    bool is_dash = false;
    bool operator==(const CurrentChar&) const = default;
};

// The speed and tone of the sending, handed over as one. New speeds apply from the next
// character that starts; the tone, volume and sound switch from the next `render`.
struct KeyerParams {
    float wpm = 20;            // character speed, words per minute
    float effective_wpm = 20;  // overall speed in force: `wpm` without Farnsworth spacing
    float tone_hz = 650;
    float volume = 0.5f;  // 0 to 1; the output gain is its square times OUTPUT_GAIN
    bool sound = true;    // false: the sending goes on in silence
    // -50 to 50 (keyer/signs.h): each mark lengthened by 0.012 * weighting dots and the gap after
    // it shortened as much, so a word takes as long; 0 is the standard timing to the frame.
    int weighting = 0;
    bool operator==(const KeyerParams&) const = default;
};

// A transmitter's push-to-talk around the sending: PTT goes on `lead_seconds` before the first
// mark of a transmission and off `tail_seconds` after its last mark (the end of its tone), when
// nothing more is to be keyed by then.
struct PttTiming {
    float lead_seconds = 0.05f;
    float tail_seconds = 0.2f;
    bool operator==(const PttTiming&) const = default;
};

// Where a mark stands (Keyer::mark_state): `reached` once every character queued before it has
// left the queue; `stop` is then 0 when they were all keyed (or taken back), or the number of the
// stop that cut them off (the Keyer's first stop is 1). Not reached: some still wait or are being
// keyed.
struct MarkState {
    bool reached = false;
    std::uint64_t stop = 0;
};

// The window's copy of the Keyer, taken once per frame.
struct KeyerView {
    std::vector<char32_t> tape_tail;
    std::optional<CurrentChar> current;
    // The queue, front first; when the copy was asked for only the ends of a longer queue, its
    // front stretch, with `queued_back` its back stretch and the characters between them left
    // out of the copy. Both may hold setting items (is_setting_item) among the characters: their
    // users skip them, as they are never shown and never counted as waiting.
    std::vector<char32_t> queued;
    std::vector<char32_t> queued_back;
    std::size_t queued_total = 0;         // all waiting characters, also those not copied; no items
    std::size_t queued_copied_items = 0;  // setting items among `queued` and `queued_back`
    SendCounts queued_counts;             // of all waiting characters
    bool paused = false;
    // How long the element of `current` has been rendered, in seconds; 0 without one. Marks and
    // gaps alternate within a character, so this is also the time since the key last changed.
    float element_seconds = 0;

    // Waiting characters between `queued` and `queued_back` that the copy left out.
    std::size_t queued_skipped() const noexcept {
        return queued_total + queued_copied_items - queued.size() - queued_back.size();
    }
};

class Keyer {
  public:
    explicit Keyer(std::uint32_t sample_rate);

    // Every operation below is called with the Keyer's lock held (through KeyerHandle) and
    // never throws: an allocation failure under the lock ends the program, so the queue, the
    // tape and the elements have their storage set aside when the Keyer is built, and none of
    // these operations allocates (view_into only as its comment says).
    // The window's controls: a new speed or weighting applies to everything not yet keyed, from
    // the next character, also past the speed and weighting items queued before it.
    void set_params(const KeyerParams& params) noexcept;
    // A logger's request: the tone, volume and sound switch at once, as set_params; a new speed
    // or weighting applies from where the queue stands (to what is queued after this call, not
    // before: a setting item is queued when anything waits). `params` becomes what set_params
    // compares with, so handing the same to set_params afterwards changes nothing. False when the
    // queue had no room for the item (nothing changed then).
    bool set_params_from_here(const KeyerParams& params) noexcept;
    // Appends as many of `chars` as the queue has room for (QUEUE_LIMIT in all); returns how many.
    // `chars` may hold the items of keyer/signs.h. A speed or weighting item changes what is in
    // force for the characters after it (with Farnsworth spacing, base effective_wpm below base
    // wpm, the overall speed in force is the lower of base effective_wpm and the speed in force;
    // speeds are brought into 5 to 50 wpm), and stays in force until set_params changes it or a
    // stop; it takes no time and is taken from the queue as soon as it reaches its front, so that
    // a queue of such items alone is never busy and starts no PTT. A half space is a silent gap,
    // a tune one mark; neither reaches the tape.
    std::size_t enqueue(std::span<const char32_t> chars) noexcept;
    // Takes back the last `n` waiting characters (never the one being keyed), with the setting
    // items behind them and those between the first taken and the character before it, so that
    // the queue ends in a character again.
    void take_back(std::size_t n) noexcept;
    // The last character queued, keyed or on the tape; setting items are none of these.
    std::optional<char32_t> last_char() const noexcept;
    void stop() noexcept;
    void toggle_pause() noexcept;
    // A character, a tune or a half space sent or queued (setting items alone are none). With PTT,
    // the end of a transmission is !is_busy() && !ptt_on().
    bool is_busy() const noexcept;
    // None (the default): no PTT, and the samples are those of a Keyer that has none. With a
    // timing, in whole frames of the Keyer's rate: a transmission begins in the frame where a
    // character could start (queue not empty, not paused) while none is on, and its first
    // character starts the lead later, after silence; every frame in which nothing is sent counts
    // toward the tail, which a character starting within it ends without a new lead; the frame
    // after the tail's last is the first without PTT. A new timing applies from the next
    // transmission's lead; none turns PTT off at once.
    void set_ptt(std::optional<PttTiming> timing) noexcept;
    // Whether PTT is on in the frame rendered last.
    bool ptt_on() const noexcept { return ptt_on_; }
    // The stops so far (the first is 1, as in MarkState).
    std::uint64_t stops() const noexcept { return stops_; }
    // Nothing is being keyed, no character can start (none queued, or paused), neither a lead
    // nor PTT is on and any fade has run out: every frame renders silence until another
    // operation changes the Keyer. The sound may rest then, unless told to keep rendering.
    bool silent_until_changed() const noexcept {
        return !keep_rendering_ && !current_ && lead_left_ == 0 && !could_start() && !ptt_on_ &&
               envelope_ == 0.0f;
    }
    // From now on something follows every rendered frame at the output's pace (a transmitter's
    // lines): silent_until_changed is never true again.
    void keep_rendering() noexcept { keep_rendering_ = true; }
    // How many of the next frames render in the state the Keyer is in now, with no change of the
    // character, its element, the tape or PTT: 0 when the next frame may change it, UINT64_MAX
    // when nothing changes before another operation does.
    std::uint64_t frames_unchanged() const noexcept;
    KeyerView view(std::uint64_t tape_from) const noexcept;
    // Same as view, reusing the vectors' capacity of `out`. A queue longer than twice
    // `queue_ends` is copied only as its first and last `queue_ends` characters; with that much
    // capacity reserved in `out` beforehand (and TAPE_LIMIT for the tape), nothing is allocated
    // under the lock.
    void view_into(std::uint64_t tape_from, KeyerView& out,
                   std::size_t queue_ends = SIZE_MAX) const noexcept;
    // Fills `out` (interleaved frames of `channels` samples; 0 counts as 1) and advances sending.
    void render(std::span<float> out, std::size_t channels) noexcept;

    // Read by the heard timeline (sound side) and the window, with the lock held.
    bool paused() const noexcept { return paused_; }
    const std::optional<CurrentChar>& current() const noexcept { return current_; }
    std::uint64_t samples_left() const noexcept { return samples_left_; }
    std::size_t tape_size() const noexcept { return tape_.size(); }
    // How many more characters the queue takes.
    std::size_t queue_room() const noexcept { return queue_.room(); }

    // Marks: the one count of what has been keyed, for a listening keyer's replies, which wait for
    // their message whoever else queues, takes back or stops around it. A mark stands behind
    // the characters queued so far (the character being sent included); it is reached when they
    // have all left the queue, and records the stop that cut them off, if one did. Only the last
    // MARK_LIMIT marks are kept: an older one's state is none.
    std::uint64_t place_mark() noexcept;
    std::optional<MarkState> mark_state(std::uint64_t mark) const noexcept;

  private:
    // Tests read the state that neither the view nor the samples show exactly (the rate and
    // parameters in force, the tone generator, the element list): tests/keyer/keyer_probe.h.
    friend struct KeyerProbe;

    struct Mark {
        std::uint64_t id = 0;
        std::uint64_t behind = 0;  // reached once `left_` is this
        std::uint64_t stop = 0;    // the stop that cut it off; 0: none
    };

    // Queue entries (characters and items) waiting or being sent, the items taken into force
    // ahead of the character being sent included.
    std::size_t waiting() const noexcept {
        return queue_.size() + (current_ ? 1 : 0) + static_cast<std::size_t>(taken_ahead_);
    }
    // The count of queue entries that have ever left the front, at the queue's front and back:
    // each entry's place in the order of all entries queued (taken-back places are given again).
    std::uint64_t front_place() const noexcept { return left_ + (current_ ? 1 : 0) + taken_ahead_; }
    std::uint64_t back_place() const noexcept { return left_ + waiting(); }
    // The queue holds a character (not only items).
    bool queue_has_char() const noexcept { return queue_.size() > queued_items_; }
    // Takes the speed and weighting items at the queue's front into force (those queued before a
    // set_params that changed them are passed over), until its front is anything else.
    void take_front_settings() noexcept;
    // Takes one entry at the front or the back out of the queue and its counts.
    void pop_front_entry() noexcept;
    void pop_back_entry() noexcept;
    // The Timing of the speeds in force.
    Timing timing_in_force() const noexcept;
    // The kept marks from the newest back, while `f(mark)` says go on.
    template <class F>
    void for_newest_marks(F&& f) noexcept;
    // Tape append: trims the oldest TAPE_TRIM characters once the tape passes TAPE_LIMIT.
    void append_to_tape(char32_t ch) noexcept;
    // Copies the symbol and key state of elements_[element_index_] into current_.
    void begin_element() noexcept;
    // Takes the queue's front character and begins its first element; false if none could start.
    bool start_next_char() noexcept;
    // Step 1 of a rendered frame: moves the sending on and gives the envelope's target, 0 or 1.
    float next_target() noexcept;
    // next_target's frame before the tail's count: the element, character or lead it belongs to.
    float next_frame_target() noexcept;
    // Step 1 of a frame without a character under way, PTT set: the lead, the next character or
    // the tail.
    float next_ptt_target() noexcept;
    // A character could start in the next frame.
    bool could_start() const noexcept { return !paused_ && !queue_.empty(); }
    // No mark is to come of the character under way (none, or in its last gap).
    bool no_mark_ahead() const noexcept {
        return !current_ || (element_index_ + 1 >= elements_.size() && !current_->key_down);
    }
    // The transmission on is in its tail: nothing more can be keyed unless text comes (or the
    // sending resumes), so PTT goes off once `quiet_` reaches `tail_`.
    bool in_tail() const noexcept {
        return ptt_on_ && lead_left_ == 0 && !could_start() && no_mark_ahead();
    }
    // Frames of the tail still to come before the one that turns PTT off.
    std::uint64_t tail_left() const noexcept { return tail_ > quiet_ ? tail_ - quiet_ : 0; }

    CharRing queue_{QUEUE_LIMIT};
    // Queue entries that have left the front of the queue since the start: keyed to their last
    // gap, cut off by a stop, skipped as unsendable, or setting items taken into force. Taken-back
    // ones left from the back: not here.
    std::uint64_t left_ = 0;
    // Setting items right behind the character being sent, taken into force when it started:
    // they count in left_ once it has been sent, so that a mark behind it is not reached before.
    std::uint64_t taken_ahead_ = 0;
    std::size_t queued_items_ = 0;  // setting items in queue_
    // The queue's last character while queue_has_char(): set by enqueue, and by take_back, which
    // leaves the queue ending in a character.
    char32_t last_queued_char_ = U' ';
    std::uint64_t stops_ = 0;
    std::vector<Mark> marks_;  // MARK_LIMIT slots, mark `id` in slot id % MARK_LIMIT
    std::uint64_t marks_placed_ = 0;
    SendCounts counts_;  // of the characters in queue_
    std::vector<char32_t> tape_;
    std::optional<CurrentChar> current_;
    char32_t current_item_ = U' ';  // what current_ keys: its ch, or a tune or the half space
    Code current_code_;             // code_of(current_item_), for is_dash
    std::vector<Element> elements_;
    std::uint64_t element_index_ = 0;
    std::uint64_t samples_left_ = 0;
    KeyerParams params_;
    // In force for the next character to start: the character speed and the weighting (params_
    // as set, changed by the setting items taken from the queue's front since); setting items at
    // places before `*_void_before_` came before a set_params that changed them and are passed
    // over.
    float speed_ = KeyerParams{}.wpm;
    int weighting_ = 0;
    std::uint64_t speed_void_before_ = 0;
    std::uint64_t weighting_void_before_ = 0;
    std::uint32_t sample_rate_;
    bool paused_ = false;
    bool keep_rendering_ = false;
    float phase_ = 0;
    float envelope_ = 0;
    // PTT: the timing set, in frames (none: no PTT); the tail in force for the transmission on;
    // the lead's frames still to come; frames without a mark since the last mark ended (or the
    // stop that ended the sending, or the transmission's start).
    struct PttFrames {
        std::uint64_t lead = 0;
        std::uint64_t tail = 0;
    };
    std::optional<PttFrames> ptt_;
    bool ptt_on_ = false;
    std::uint64_t tail_ = 0;
    std::uint64_t lead_left_ = 0;
    std::uint64_t quiet_ = 0;
    bool leading_ = false;  // the frame of the last next_target is one of the lead
    bool relead_ = false;   // a stop came while on: the next text waits a lead of its own
};

// The shared, reference-counted handle to the one Keyer and its one mutex. Any thread may hold a
// copy. `with_lock` is the only way in: it runs `f(keyer)` with the lock held (rest_while only
// waits for the Keyer to change). It is noexcept, so an exception escaping while the lock is held
// ends the program, as does any failure under the lock.
class KeyerHandle {
  public:
    KeyerHandle() = default;

    static KeyerHandle make(std::uint32_t sample_rate) {
        return KeyerHandle(std::make_shared<Cell>(sample_rate));
    }

    template <class F>
    decltype(auto) with_lock(F&& f) const noexcept {
        std::lock_guard<std::mutex> guard(cell_->mutex);
        // Declared after the guard, so it runs while the lock is still held: a thread resting in
        // rest_while asks again whether it may go on resting, whatever `f` changed.
        const WakeResting wake{*cell_};
        return f(cell_->keyer);
    }

    // Blocks the calling thread while `rest(keyer)` holds (asked with the lock held; the lock is
    // released meanwhile), for `at_most` at the longest. Every with_lock call on any other thread
    // has it asked again, so that whatever changes the Keyer ends the rest. For the thread that
    // drives the sound, which rests while there is nothing to render. Returns whether `rest`
    // still held at the end (the time ran out).
    template <class P, class Rep, class Period>
    bool rest_while(P&& rest, std::chrono::duration<Rep, Period> at_most) const noexcept {
        std::unique_lock<std::mutex> lock(cell_->mutex);
        ++cell_->resting;
        const bool woken =
            cell_->changed.wait_for(lock, at_most, [&] { return !rest(cell_->keyer); });
        --cell_->resting;
        return !woken;
    }

    explicit operator bool() const noexcept { return cell_ != nullptr; }
    long use_count() const noexcept { return cell_.use_count(); }

  private:
    struct Cell {
        explicit Cell(std::uint32_t rate) : keyer(rate) {}
        std::mutex mutex;
        Keyer keyer;
        std::condition_variable changed;  // with the mutex: a with_lock call ended
        int resting = 0;                  // threads in rest_while; guarded by the mutex
    };
    struct WakeResting {
        Cell& cell;
        ~WakeResting() {
            if (cell.resting > 0) {
                cell.changed.notify_all();
            }
        }
    };
    explicit KeyerHandle(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
    std::shared_ptr<Cell> cell_;
};

}  // namespace clatterbox
