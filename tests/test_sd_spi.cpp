// The SD card port over SPI against a scripted card: a fake bus that plays
// an SD card byte by byte (version 1, version 2 standard and high capacity,
// and one that behaves as the emulated card of the firmware run does), and
// records the commands it was sent, the protocol slips it saw, and the runs'
// closing stops. Faults the card can be told to make: stay silent, answer
// with an error, never finish starting, withhold a data token or send an
// error token, refuse a block, stay busy.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "port.h"
#include "../ports/sd_spi.h"

using namespace fat16;

namespace {

using Sector = std::array<std::uint8_t, SECTOR_SIZE>;

enum class Kind { v1_standard, v2_standard, v2_high };

enum class FaultKind { none, silent, r1, bad_echo, never_ready, no_token, error_token, reject, busy, status };

struct Fault {
    FaultKind kind = FaultKind::none;
    std::uint8_t command = 0;  // the command it strikes (a block's fault: the command of the run)
    std::uint32_t block = 0;   // which block of the run, for the faults of blocks
    std::uint8_t value = 0;    // the R1, echo, error token, data response or status it gives
    std::uint32_t times = 1;   // strikes this many times, then the card behaves
};

struct Command {
    std::uint8_t index;
    std::uint32_t argument;
    bool fast;  // sent on the fast clock
};

constexpr std::uint32_t CARD_SECTORS = 65536;
// A fault's busy time: longer than the port's busy budget in these tests
// (64 bytes), short enough that waiting once more gets past it.
constexpr std::uint32_t LONG_BUSY = 100;
constexpr std::uint8_t STUFF_BYTE = 0x3C;  // what a card sends right after CMD12: looks like an R1

std::uint8_t crc7(const std::uint8_t* bytes, std::size_t n) {
    // The polynomial x^7 + x^3 + 1, a bit at a time, written apart from the port's.
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const std::uint32_t in = (bytes[i] >> bit) & 1u;
            const std::uint32_t top = (crc >> 6) & 1u;
            crc = (crc << 1) & 0x7F;
            if ((in ^ top) != 0) crc ^= 0x09;
        }
    }
    return static_cast<std::uint8_t>(crc);
}

// An SD card in SPI mode, one byte exchanged at a time.
class FakeCard {
public:
    FakeCard(Kind kind, bool emulated) : kind_(kind), emulated_(emulated) {}

    std::vector<Command> commands;
    std::vector<std::string> slips;  // what the port did that a card does not take
    std::vector<std::string> stops;  // "CMD12" and "stop token", as they came
    std::map<std::uint32_t, Sector> blocks;
    std::uint32_t clocks_before_first_command = 0;
    bool selected = false;
    bool fast = false;
    Fault fault;

    std::uint8_t exchange(std::uint8_t in) {
        if (!selected) {
            if (commands.empty() && frame_.empty()) clocks_before_first_command += 8;
            return emulated_ ? 0x00 : 0xFF;  // the emulated bus reads 0 with the card deselected
        }
        if (out_.empty() && mode_ == Mode::reading) queue_read_block();
        const bool answering = !out_.empty();
        const bool busy = !answering && busy_ > 0;
        std::uint8_t reply = 0xFF;
        if (answering) {
            reply = out_.front();
            out_.pop_front();
        } else if (busy) {
            --busy_;
            reply = 0x00;
        }
        if (mode_ == Mode::reading) {
            take_during_read(in);
        } else if (answering || busy) {
            take_while_unready(in);
        } else if (swallow_) {
            swallow_ = false;  // the emulated card lets the byte after an answer pass
        } else {
            take(in);
        }
        return reply;
    }

private:
    enum class Mode { command, token_single, token_multiple, data, reading };

    bool strikes(FaultKind kind, std::uint8_t command, std::uint32_t block = 0) {
        if (fault.kind != kind || fault.command != command || fault.block != block || fault.times == 0) return false;
        --fault.times;
        return true;
    }

    std::uint8_t idle_bit() const { return started_ ? 0x00 : 0x01; }

    std::uint32_t sector_of(std::uint32_t argument, bool& ok) const {
        if (kind_ == Kind::v2_high) {
            ok = true;
            return argument;
        }
        ok = argument % SECTOR_SIZE == 0;
        return argument / SECTOR_SIZE;
    }

    void respond(std::initializer_list<std::uint8_t> bytes) {
        out_.push_back(0xFF);  // one byte before any answer
        out_.insert(out_.end(), bytes);
        swallow_ = emulated_;
    }

    void queue_block(const std::uint8_t* bytes, std::size_t n) {
        out_.push_back(0xFF);
        out_.push_back(0xFE);
        out_.insert(out_.end(), bytes, bytes + n);
        out_.push_back(0x12);  // a CRC nobody checks
        out_.push_back(0x34);
    }

    // The next block of a read, or its fault.
    void queue_read_block() {
        if (stalled_) return;
        const std::uint32_t sector = read_next_++;
        const std::uint32_t block = run_block_++;
        if (strikes(FaultKind::no_token, read_command_, block)) {
            stalled_ = true;
        } else if (strikes(FaultKind::error_token, read_command_, block)) {
            out_.push_back(0xFF);
            out_.push_back(fault.value);
            stalled_ = true;
        } else if (sector >= CARD_SECTORS) {
            slips.push_back("read past the card's end");
            out_.push_back(0xFF);
            out_.push_back(0x08);
            stalled_ = true;
        } else {
            const Sector data = blocks.count(sector) != 0 ? blocks[sector] : Sector{};
            queue_block(data.data(), data.size());
        }
    }

    // While the card answers or is busy, a host sends 0xFF; the stop token
    // is taken even then, as it ends a run whatever went wrong in it.
    void take_while_unready(std::uint8_t in) {
        if (in == 0xFF) return;
        if (in == 0xFD && mode_ == Mode::token_multiple) {
            stops.push_back("stop token");
            mode_ = Mode::command;
            return;
        }
        slips.push_back("byte sent while the card answered or was busy");
    }

    // During a multiple-block read only CMD12 is heard.
    void take_during_read(std::uint8_t in) {
        if (frame_.empty() && in != (0x40 | 12)) {
            if (in != 0xFF) slips.push_back("byte other than CMD12 during a read");
            return;
        }
        frame_.push_back(in);
        if (frame_.size() < 6) return;
        const bool crc_ok = frame_[5] == ((crc7(frame_.data(), 5) << 1) | 1);
        commands.push_back({12, 0, fast});
        frame_.clear();
        if (!crc_ok) slips.push_back("bad CRC on CMD12");
        stops.push_back("CMD12");
        out_.clear();
        out_.push_back(STUFF_BYTE);
        out_.push_back(0x00);
        busy_ = 2;
        mode_ = Mode::command;
        swallow_ = emulated_;
    }

    void take(std::uint8_t in) {
        switch (mode_) {
        case Mode::command: take_command(in); break;
        case Mode::token_single:
        case Mode::token_multiple: take_token(in); break;
        case Mode::data: take_data(in); break;
        case Mode::reading: break;
        }
    }

    void take_token(std::uint8_t in) {
        if (in == 0xFF) return;
        if ((mode_ == Mode::token_single && in == 0xFE) || (mode_ == Mode::token_multiple && in == 0xFC)) {
            multiple_ = mode_ == Mode::token_multiple;
            data_.clear();
            mode_ = Mode::data;
        } else if (mode_ == Mode::token_multiple && in == 0xFD) {
            stops.push_back("stop token");
            busy_ = 2;
            mode_ = Mode::command;
        } else {
            slips.push_back("not a data token");
        }
    }

    void take_data(std::uint8_t in) {
        data_.push_back(in);
        if (data_.size() < SECTOR_SIZE + 2) return;
        const std::uint8_t command = multiple_ ? 25 : 24;
        const std::uint32_t block = run_block_++;
        const std::uint32_t sector = write_first_ + block;
        mode_ = multiple_ ? Mode::token_multiple : Mode::command;
        if (sector >= CARD_SECTORS) slips.push_back("write past the card's end");
        if (strikes(FaultKind::reject, command, block)) {
            out_.push_back(fault.value);
        } else {
            std::copy(data_.begin(), data_.begin() + SECTOR_SIZE, blocks[sector].begin());
            out_.push_back(0xE5);  // accepted; the top three bits mean nothing
            busy_ = strikes(FaultKind::busy, command, block) ? LONG_BUSY : 2;
        }
        swallow_ = emulated_;
    }

    void take_command(std::uint8_t in) {
        if (frame_.empty() && in == 0xFF) return;
        if (frame_.empty() && (in & 0xC0) != 0x40) {
            slips.push_back("stray byte between commands");
            return;
        }
        frame_.push_back(in);
        if (frame_.size() == 6) execute();
    }

    void execute() {
        const std::uint8_t index = frame_[0] & 0x3F;
        const std::uint32_t argument = (std::uint32_t{frame_[1]} << 24) | (std::uint32_t{frame_[2]} << 16) |
                                       (std::uint32_t{frame_[3]} << 8) | frame_[4];
        const bool crc_ok = frame_[5] == ((crc7(frame_.data(), 5) << 1) | 1);
        frame_.clear();
        const bool application = application_;
        application_ = false;
        commands.push_back({index, argument, fast});
        if (!crc_ok) {
            slips.push_back("bad CRC on CMD" + std::to_string(index));
            respond({0x08});
            return;
        }
        if (!in_spi_mode_ && index != 0) return;  // not in SPI mode before CMD0
        if (strikes(FaultKind::silent, index)) return;
        if (strikes(FaultKind::r1, index)) {
            respond({fault.value});
            return;
        }
        bool aligned = true;
        const std::uint32_t sector = sector_of(argument, aligned);
        const bool transfer = index == 17 || index == 18 || index == 24 || index == 25;
        if (transfer && (!started_ || !aligned || sector >= CARD_SECTORS)) {
            respond({static_cast<std::uint8_t>(!started_ ? 0x05 : !aligned ? 0x20 : 0x40)});
            return;
        }
        switch (index) {
        case 0:
            in_spi_mode_ = true;
            started_ = false;
            tries_ = 0;
            respond({0x01});
            break;
        case 8:
            if (kind_ == Kind::v1_standard) {
                respond({0x05});
            } else {
                const std::uint8_t pattern =
                    strikes(FaultKind::bad_echo, 8) ? fault.value : static_cast<std::uint8_t>(argument);
                respond({idle_bit(), 0, 0, static_cast<std::uint8_t>((argument >> 8) & 0x0F), pattern});
            }
            break;
        case 55:
            application_ = true;
            respond({idle_bit()});
            break;
        case 41:
            if (!application) {
                respond({static_cast<std::uint8_t>(idle_bit() | 0x04)});
                break;
            }
            // A high capacity card starts only when the host says it can address it.
            high_ = kind_ == Kind::v2_high && (argument & (1u << 30)) != 0;
            if (!strikes(FaultKind::never_ready, 41) && (kind_ != Kind::v2_high || high_) && ++tries_ >= 3) {
                started_ = true;
            }
            respond({idle_bit()});
            break;
        case 58: {
            const std::uint32_t ocr = 0x00FF8000 | (started_ ? 0x80000000u : 0) | (started_ && high_ ? 1u << 30 : 0);
            respond({emulated_ ? std::uint8_t{0x01} : idle_bit(), static_cast<std::uint8_t>(ocr >> 24),
                     static_cast<std::uint8_t>(ocr >> 16), static_cast<std::uint8_t>(ocr >> 8),
                     static_cast<std::uint8_t>(ocr)});
            break;
        }
        case 16: respond({static_cast<std::uint8_t>(argument == SECTOR_SIZE ? 0x00 : 0x40)}); break;
        case 9: {
            respond({idle_bit()});
            const std::array<std::uint8_t, 16> csd = csd_register();
            queue_block(csd.data(), csd.size());
            break;
        }
        case 13: respond({0x00, strikes(FaultKind::status, 13) ? fault.value : std::uint8_t{0}}); break;
        case 17:
        case 18:
            respond({0x00});
            read_command_ = index;
            read_next_ = sector;
            run_block_ = 0;
            stalled_ = false;
            if (index == 17) {
                queue_read_block();
            } else {
                mode_ = Mode::reading;
            }
            break;
        case 24:
        case 25:
            respond({0x00});
            write_first_ = sector;
            run_block_ = 0;
            mode_ = index == 24 ? Mode::token_single : Mode::token_multiple;
            break;
        default: respond({static_cast<std::uint8_t>(idle_bit() | 0x04)}); break;
        }
    }

    // Version 1 with 1024-byte blocks (a card that needs CMD16 to move 512),
    // version 1.0 layout for the standard capacity version 2 card, version
    // 2.0 layout for high capacity; CARD_SECTORS each.
    std::array<std::uint8_t, 16> csd_register() const {
        std::array<std::uint8_t, 16> csd{};
        if (kind_ == Kind::v2_high) {
            const std::uint32_t size = CARD_SECTORS / 1024 - 1;
            csd[0] = 0x40;
            csd[7] = static_cast<std::uint8_t>((size >> 16) & 0x3F);
            csd[8] = static_cast<std::uint8_t>(size >> 8);
            csd[9] = static_cast<std::uint8_t>(size);
            return csd;
        }
        const std::uint32_t block_bits = kind_ == Kind::v1_standard ? 10 : 9;
        const std::uint32_t multiplier = 7;  // 2^(7+2) blocks per size unit
        const std::uint32_t size = (CARD_SECTORS * SECTOR_SIZE >> (multiplier + 2 + block_bits)) - 1;
        csd[5] = static_cast<std::uint8_t>(block_bits);
        csd[6] = static_cast<std::uint8_t>((size >> 10) & 0x03);
        csd[7] = static_cast<std::uint8_t>(size >> 2);
        csd[8] = static_cast<std::uint8_t>((size & 0x03) << 6);
        csd[9] = static_cast<std::uint8_t>(multiplier >> 1);
        csd[10] = static_cast<std::uint8_t>((multiplier & 1) << 7);
        return csd;
    }

    Kind kind_;
    bool emulated_;
    Mode mode_ = Mode::command;
    std::deque<std::uint8_t> out_;
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> data_;
    std::uint32_t busy_ = 0;
    bool swallow_ = false;
    bool in_spi_mode_ = false;
    bool application_ = false;
    bool started_ = false;
    bool high_ = false;
    std::uint32_t tries_ = 0;
    std::uint8_t read_command_ = 0;
    std::uint32_t read_next_ = 0;
    std::uint32_t run_block_ = 0;
    bool stalled_ = false;
    bool multiple_ = false;
    std::uint32_t write_first_ = 0;
};

// The card on a bus, and the port over it with small budgets.
struct Bench {
    Bench(Kind kind, bool emulated = false) : card(kind, emulated) {
        sd.bus = SpiBus{exchange, select, fast_clock, &card};
        sd.limits = SdSpiLimits{.start_bytes = 4000, .response_bytes = 16, .token_bytes = 64, .busy_bytes = 64};
    }
    static void exchange(void* context, const std::uint8_t* out, std::uint8_t* in, std::uint32_t count) {
        FakeCard& card = *static_cast<FakeCard*>(context);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint8_t got = card.exchange(out != nullptr ? out[i] : 0xFF);
            if (in != nullptr) in[i] = got;
        }
    }
    static void select(void* context, bool selected) { static_cast<FakeCard*>(context)->selected = selected; }
    static void fast_clock(void* context, bool fast) { static_cast<FakeCard*>(context)->fast = fast; }

    std::uint32_t address(std::uint32_t sector) const {
        return sd.type == SdCardType::v2_high ? sector : sector * SECTOR_SIZE;
    }

    FakeCard card;
    SdSpi sd;
};

std::vector<std::uint8_t> pattern(std::uint32_t sectors, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(std::size_t{sectors} * SECTOR_SIZE);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 509);
    return bytes;
}

std::vector<std::string> names(const std::vector<Command>& commands) {
    std::vector<std::string> out;
    for (const Command& c : commands) {
        char text[32];
        std::snprintf(text, sizeof text, "CMD%u %X", unsigned{c.index}, c.argument);
        out.emplace_back(text);
    }
    return out;
}

struct CardCase {
    const char* name;
    Kind kind;
    bool emulated;
    SdCardType type;
};

constexpr CardCase CARDS[] = {
    {"version 1, 1024-byte blocks", Kind::v1_standard, false, SdCardType::v1_standard},
    {"version 2, standard capacity", Kind::v2_standard, false, SdCardType::v2_standard},
    {"version 2, high capacity", Kind::v2_high, false, SdCardType::v2_high},
    {"the emulated card (answers idle to CMD58, lets a byte pass after each answer)", Kind::v2_high, true,
     SdCardType::v2_high},
};

}  // namespace

// Each kind of card is started as its kind asks (CMD8 telling version 2
// from 1, HCS only to version 2, CMD58 only on version 2, CMD16 only where
// addresses are bytes), on the slow clock after at least 74 clocks
// deselected, and then serves single and multiple block transfers with its
// own addressing, each run closed by its stop.
TEST(SdSpi, StartsEachKindOfCardAndMovesRunsWithItsAddressing) {
    for (const CardCase& c : CARDS) {
        SCOPED_TRACE(c.name);
        Bench b(c.kind, c.emulated);
        Sector buffer{};
        EXPECT_EQ(sd_failure(sd_spi_read(&b.sd, buffer.data(), 0, 1)), SdFailure::not_started);
        EXPECT_EQ(b.card.clocks_before_first_command, 0u);

        ASSERT_EQ(sd_spi_start(b.sd), PORT_OK);
        EXPECT_EQ(b.sd.type, c.type);
        EXPECT_EQ(b.sd.sectors, CARD_SECTORS);
        EXPECT_GE(b.card.clocks_before_first_command, 74u);
        const bool version2 = c.kind != Kind::v1_standard;
        const std::string acmd41 = version2 ? "CMD41 40000000" : "CMD41 0";
        std::vector<std::string> start = {"CMD0 0", "CMD8 1AA"};
        for (int i = 0; i < 3; ++i) start.insert(start.end(), {"CMD55 0", acmd41});
        if (version2) start.push_back("CMD58 0");
        if (c.type != SdCardType::v2_high) start.push_back("CMD16 200");
        start.push_back("CMD9 0");
        EXPECT_EQ(names(b.card.commands), start);
        for (const Command& command : b.card.commands) {
            EXPECT_EQ(command.fast, command.index == 9) << "CMD" << unsigned{command.index};
        }

        b.card.commands.clear();
        b.sd.counters = {};
        const std::uint32_t last = CARD_SECTORS - 1;
        const auto run = pattern(3, 1);
        const auto one = pattern(1, 2);
        const auto end = pattern(3, 3);
        std::vector<std::uint8_t> got(3 * SECTOR_SIZE);
        EXPECT_EQ(sd_spi_write(&b.sd, run.data(), 5, 3), PORT_OK);
        EXPECT_EQ(sd_spi_read(&b.sd, got.data(), 5, 3), PORT_OK);
        EXPECT_EQ(got, run);
        EXPECT_EQ(sd_spi_write(&b.sd, one.data(), 9, 1), PORT_OK);
        EXPECT_EQ(sd_spi_read(&b.sd, got.data(), 9, 1), PORT_OK);
        EXPECT_TRUE(std::equal(one.begin(), one.end(), got.begin()));
        // A run up to the last sector: the card must not be left reading past it.
        EXPECT_EQ(sd_spi_write(&b.sd, end.data(), last - 2, 3), PORT_OK);
        EXPECT_EQ(sd_spi_read(&b.sd, got.data(), last - 2, 3), PORT_OK);
        EXPECT_EQ(got, end);
        EXPECT_EQ(sd_spi_sync(&b.sd), PORT_OK);
        // Past the end: refused before anything is sent.
        EXPECT_EQ(sd_failure(sd_spi_read(&b.sd, got.data(), last, 2)), SdFailure::past_end);
        EXPECT_EQ(sd_failure(sd_spi_write(&b.sd, run.data(), CARD_SECTORS, 1)), SdFailure::past_end);

        auto line = [&](unsigned index, std::uint32_t sector) {
            char text[32];
            std::snprintf(text, sizeof text, "CMD%u %X", index, b.address(sector));
            return std::string(text);
        };
        EXPECT_EQ(names(b.card.commands),
                  (std::vector<std::string>{line(25, 5), line(18, 5), "CMD12 0", line(24, 9), line(17, 9),
                                            line(25, last - 2), line(18, last - 2), "CMD12 0", line(17, last),
                                            "CMD13 0"}));
        EXPECT_EQ(b.card.stops, (std::vector<std::string>{"stop token", "CMD12", "stop token", "CMD12"}));
        const SdSpiCounters& n = b.sd.counters;
        EXPECT_EQ((std::array<std::uint32_t, 8>{n.read_single, n.read_multiple, n.stop, n.write_single,
                                                n.write_multiple, n.other, n.sectors_read, n.sectors_written}),
                  (std::array<std::uint32_t, 8>{2, 2, 2, 1, 2, 1, 7, 7}));
        for (std::uint32_t s = 0; s < 3; ++s) {
            EXPECT_TRUE(std::equal(b.card.blocks[5 + s].begin(), b.card.blocks[5 + s].end(),
                                   run.begin() + s * SECTOR_SIZE));
        }
        EXPECT_TRUE(b.card.slips.empty()) << b.card.slips.front();
        EXPECT_FALSE(b.card.selected);
    }
}

namespace {

enum class Op { start, read_one, read_run, write_one, write_run, write_then_sync };

PortError perform(Bench& b, Op op) {
    std::vector<std::uint8_t> bytes = pattern(4, 9);
    switch (op) {
    case Op::start: return sd_spi_start(b.sd);
    case Op::read_one: return sd_spi_read(&b.sd, bytes.data(), 3, 1);
    case Op::read_run: return sd_spi_read(&b.sd, bytes.data(), 3, 4);
    case Op::write_one: return sd_spi_write(&b.sd, bytes.data(), 3, 1);
    case Op::write_run: return sd_spi_write(&b.sd, bytes.data(), 3, 4);
    case Op::write_then_sync: {
        const PortError error = sd_spi_write(&b.sd, bytes.data(), 3, 1);
        return error != PORT_OK ? error : sd_spi_sync(&b.sd);
    }
    }
    return PORT_OK;
}

struct FailureCase {
    const char* name;
    Op op;
    Fault fault;
    PortError expected;
    std::vector<std::string> stops;  // the stop the port must send to close the run
};

constexpr std::uint32_t ALWAYS = 1000;

}  // namespace

// Every failure comes back as the port's code for it (kind, command,
// detail), leaves the card deselected with an open run stopped, and the
// card serves the same request once the fault has passed.
TEST(SdSpi, FailuresReachTheCallerAndLeaveTheCardInAKnownState) {
    const std::vector<FailureCase> cases = {
        {"no card answers CMD0", Op::start, {FaultKind::silent, 0, 0, 0, ALWAYS},
         sd_error(SdFailure::no_card, 0, 0xFF), {}},
        {"CMD8 echoes another pattern", Op::start, {FaultKind::bad_echo, 8, 0, 0x55},
         sd_error(SdFailure::unusable_card, 8, 0x55), {}},
        {"ACMD41 never leaves idle", Op::start, {FaultKind::never_ready, 41, 0, 0, ALWAYS},
         sd_error(SdFailure::start_timeout, 41), {}},
        {"CMD17 answered with a parameter error", Op::read_one, {FaultKind::r1, 17, 0, 0x40},
         sd_error(SdFailure::command_error, 17, 0x40), {}},
        {"CMD17 unanswered", Op::read_one, {FaultKind::silent, 17}, sd_error(SdFailure::no_response, 17), {}},
        {"CMD17 without a data token", Op::read_one, {FaultKind::no_token, 17},
         sd_error(SdFailure::token_timeout, 17), {}},
        {"CMD18 with an error token for its second block", Op::read_run, {FaultKind::error_token, 18, 1, 0x08},
         sd_error(SdFailure::data_error, 18, 0x08), {"CMD12"}},
        {"CMD18 without a token for its third block", Op::read_run, {FaultKind::no_token, 18, 2},
         sd_error(SdFailure::token_timeout, 18), {"CMD12"}},
        {"CMD24's block refused (CRC)", Op::write_one, {FaultKind::reject, 24, 0, 0x0B},
         sd_error(SdFailure::write_rejected, 24, 0x0B), {}},
        {"CMD25's second block refused (write error)", Op::write_run, {FaultKind::reject, 25, 1, 0x0D},
         sd_error(SdFailure::write_rejected, 25, 0x0D), {"stop token"}},
        {"CMD25's first block keeps the card busy", Op::write_run, {FaultKind::busy, 25, 0},
         sd_error(SdFailure::busy_timeout, 25), {"stop token"}},
        // The write returns once its block is accepted; the sync waits.
        {"CMD24's block keeps the card busy past the sync", Op::write_then_sync, {FaultKind::busy, 24, 0},
         sd_error(SdFailure::busy_timeout, 13), {}},
        {"the status after a write reports an error", Op::write_then_sync, {FaultKind::status, 13, 0, 0x04},
         sd_error(SdFailure::write_failed, 13, 0x04), {}},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(Kind::v2_high);
        if (c.op != Op::start) {
            ASSERT_EQ(sd_spi_start(b.sd), PORT_OK);
        }
        b.card.fault = c.fault;
        const PortError error = perform(b, c.op);
        EXPECT_EQ(error, c.expected) << std::hex << error;
        EXPECT_NE(error, PORT_OK);
        EXPECT_FALSE(b.card.selected);
        EXPECT_EQ(b.card.stops, c.stops);
        EXPECT_TRUE(b.card.slips.empty()) << b.card.slips.front();
        if (c.op == Op::start) {
            EXPECT_EQ(b.sd.type, SdCardType::none);
        }

        b.card.fault = Fault{};
        EXPECT_EQ(perform(b, c.op), PORT_OK);
        EXPECT_TRUE(b.card.slips.empty()) << b.card.slips.front();
    }
}
