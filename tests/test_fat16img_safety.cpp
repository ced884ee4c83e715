// fat16img under the conditions a careless or hostile world makes: two
// processes on one image, runs killed half-way, images shrunk under a
// reader, crafted names and labels, host trees with links and FIFOs, deep
// paths, partitions far into a card, and files the user cares about (links,
// modes) standing where an image goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "tool_run.h"

namespace fat16::test {
namespace {

// ---- crafting entries ---------------------------------------------------------------

// The byte offset of the first long-name slot among `count` entries from
// `from` whose first units spell `start`.
std::uint32_t slot_spelling(const std::string& image, std::uint32_t from, std::uint32_t count,
                            const std::u16string& start) {
    // A 32-byte slot holds 13 UTF-16 units in three runs of 5, 6 and 2. The gaps are bytes 11 to
    // 13 (attribute, type, checksum) and bytes 26 and 27, so the offsets cannot be computed with
    // one fixed step. A longer `start` would index past this table.
    static constexpr std::uint32_t UNIT_AT[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t at = from + i * 32;
        // Attribute 0x0F marks a long-name slot. Short entries and unused ones between them carry
        // another value and are stepped over.
        if (static_cast<unsigned char>(image[at + 11]) != 0x0F) continue;
        bool same = true;
        for (std::size_t k = 0; k < start.size() && same; ++k) {
            // Units are stored low byte first. The casts to unsigned char stop a byte of 0x80 or
            // more from being sign-extended and spoiling the upper bits: 'O' is read from 4F 00 as
            // 0x004F.
            const auto unit = static_cast<char16_t>(static_cast<unsigned char>(image[at + UNIT_AT[k]]) |
                                                    static_cast<unsigned char>(image[at + UNIT_AT[k] + 1]) << 8);
            same = unit == start[k];
        }
        if (same) return at;
    }
    // ADD_FAILURE marks the test failed but does not leave the function, so an offset must still
    // be returned; `from` keeps the callers' later writes inside the image.
    ADD_FAILURE() << "no long-name slot found";
    return from;
}

// Gives the one-slot long name at `slot` the text `name` (13 units at most),
// its checksum and sequence kept: what a crafted image holds.
void respell_slot(std::string& image, std::uint32_t slot, const std::u16string& name) {
    static constexpr std::uint32_t UNIT_AT[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (std::size_t k = 0; k < 13; ++k) {
        // FAT ends a short long name with one zero unit and pads with 0xFFFF. For ".." that gives
        // units 0 and 1 as dots, unit 2 as zero and units 3 to 12 as 0xFFFF; a name of exactly 13
        // units gets no terminator. Byte 13, the checksum, is not touched, so the slot still
        // belongs to its 8.3 entry and the new text is taken as that entry's long name.
        const char16_t unit = k < name.size() ? name[k] : k == name.size() ? u'\0' : u'\xFFFF';
        image[slot + UNIT_AT[k]] = static_cast<char>(unit & 0xFF);
        image[slot + UNIT_AT[k] + 1] = static_cast<char>(unit >> 8);
    }
}

// Returns at once with the child's pid, so two runs can overlap or one can be killed. Each pid
// must be handed to wait_status exactly once, which reaps the child.
pid_t start_tool(const std::vector<std::string>& args, const fs::path& err_file) {
    return start_fat16img(args, "/dev/null", err_file);
}

// Folds both ways a process can end into one number, as shells do: an exit code stays as it is,
// and a death by signal n becomes 128 + n. A run ended by SIGKILL (9) therefore gives 137, which
// no exit code of 0 or 1 can be confused with.
int wait_status(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What fsck.fat -n says of an image beyond its banner and summary, lost
// clusters and differing tables (what a cut between two sector writes
// leaves), and notes on the half-written copy a killed put leaves under its
// own name: the lines of any other note.
std::string fsck_notes_beyond_the_partial_copy(const fs::path& image) {
    // With -n fsck.fat only reports and changes nothing, so the check does not repair the state
    // that the following steps look at.
    const CommandResult r = run_command("fsck.fat -n " + shell_quote(image.string()));
    std::istringstream lines(r.output);
    std::vector<std::vector<std::string>> notes;
    for (std::string line; std::getline(lines, line);) {
        const std::string& last = notes.empty() ? line : notes.back().back();
        // One finding of fsck.fat can span lines. A line belongs to the note before it if it is
        // indented by two spaces, or if the previous line ended in " and", which announces a
        // second file name on an unindented line. So "X and", "Y", "  ..." become one note of
        // three lines.
        const bool continues = line.rfind("  ", 0) == 0 || (last.size() >= 4 && last.substr(last.size() - 4) == " and");
        if (!notes.empty() && continues) {
            notes.back().push_back(line);
        } else {
            notes.push_back({line});
        }
    }
    // The verdict falls on whole notes, because the file name and the complaint may stand on
    // different lines of one note. Both flags are gathered over all its lines before anything is
    // kept. An empty result means nothing unexpected was found.
    std::string beyond;
    for (const std::vector<std::string>& note : notes) {
        bool partial = false;
        bool complaint = false;
        for (const std::string& line : note) {
            partial = partial || line.find(".fat16img-partial-") != std::string::npos;
            complaint = complaint || classify_fsck_line(line) == FsckLine::COMPLAINT;
        }
        if (complaint && !partial) {
            for (const std::string& line : note) beyond += line + "\n";
        }
    }
    return beyond;
}

// ---- two processes on one image --------------------------------------------------------

TEST(Fat16imgSafety, AWriterHasTheImageToItselfAndReadersShareIt) {
    TempDir dir;
    const fs::path image = dir / "locked.img";
    small_image(dir, image);
    const std::string img = image.string();
    {
        // Another process writing: every subcommand is refused at once.
        const int fd = open(img.c_str(), O_RDONLY);
        // flock ties the lock to this open file description. The tool opens the image for itself
        // and so meets the lock as a stranger would, even though it is a child of this process. A
        // descriptor opened read-only is enough to hold an exclusive lock.
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        EXPECT_TRUE(failed_with_one_line(fat16img({"put", img, (dir / "keep.txt").string(), "/x.txt"}), "put",
                                         "the image is in use by another process"));
        EXPECT_TRUE(failed_with_one_line(fat16img({"ls", img}), "ls", "the image is in use by another process"));
        EXPECT_TRUE(failed_with_one_line(fat16img({"mkfs", img, "8M"}), "mkfs", "in use by another process"));
        // Closing the descriptor drops the lock; if it stayed open, the shared-lock half below
        // would meet the exclusive one.
        close(fd);
    }
    {
        // Another process reading: readers go on beside it, writers wait for nobody.
        const int fd = open(img.c_str(), O_RDONLY);
        ASSERT_EQ(flock(fd, LOCK_SH), 0);
        EXPECT_TRUE(succeeded(fat16img({"ls", img})));
        EXPECT_TRUE(succeeded(fat16img({"cat", img, "/keep.txt"})));
        EXPECT_TRUE(failed_with_one_line(fat16img({"mkdir", img, "/new"}), "mkdir", "in use by another process"));
        close(fd);
    }
    // With both locks gone the same mkdir goes through. Since mkdir refuses a name that exists,
    // this also shows that the refused attempt above left no folder behind.
    EXPECT_TRUE(succeeded(fat16img({"mkdir", img, "/new"})));
}

// Either put may win, and both may succeed when one ends before the other starts. The checks
// therefore judge each run by its own exit status instead of expecting a fixed loser.
TEST(Fat16imgSafety, TwoPutsAtOnceLeaveExactlyWhatTheWinnerWrote) {
    TempDir dir;
    const fs::path image = dir / "race.img";
    small_image(dir, image, "16M");
    // Both sides hold the same 300 file names but different contents, "a299" against "b299", so a
    // file that ended up with the other side's data shows.
    for (const char* side : {"a", "b"}) {
        for (int i = 0; i < 300; ++i) {
            write_bytes(dir / side / ("shared first part " + std::to_string(i) + ".txt"),
                        std::string(side) + std::to_string(i));
        }
    }
    int refused = 0;
    for (int round = 0; round < 3; ++round) {
        const pid_t a = start_tool({"put", image.string(), (dir / "a").string(), "/"}, dir / "a.err");
        const pid_t b = start_tool({"put", image.string(), (dir / "b").string(), "/"}, dir / "b.err");
        const int status_a = wait_status(a);
        const int status_b = wait_status(b);
        // Both children have been waited for by now, so the cat and ls below find the image free
        // of their locks.
        for (const auto& [status, side] : {std::pair{status_a, "a"}, std::pair{status_b, "b"}}) {
            const std::string err = slurp(dir / (std::string(side) + ".err"));
            if (status != 0) {
                EXPECT_NE(err.find("the image is in use by another process"), std::string::npos) << err;
                ++refused;
            } else {
                EXPECT_EQ(err, "");
                const ToolRun cat = fat16img({"cat", image.string(), std::string("/") + side + "/shared first part 299.txt"});
                EXPECT_EQ(cat.out, std::string(side) + "299");
            }
            // Only the first round can check this: from the second on, the side's folder may
            // already be there from a round that it won.
            if (status != 0 && round == 0) {
                // The loser wrote nothing: its folder is not there.
                EXPECT_TRUE(failed_with_one_line(fat16img({"ls", image.string(), std::string("/") + side}), "ls",
                                                 "no such file"));
            }
        }
        EXPECT_TRUE(fsck_silent(image));
    }
    // The count is printed and not asserted, because the scheduler decides how often the runs
    // overlap; three rounds of two puts make the 6.
    std::printf("two puts at once: %d of 6 refused\n", refused);
}

// ---- replacing files --------------------------------------------------------------------

TEST(Fat16imgSafety, AReplaceKilledAtAnyMomentLeavesTheOldFileOrTheNew) {
    TempDir dir;
    const fs::path image = dir / "killed.img";
    ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string(), "32M"})));
    constexpr int FILES = 200;
    // For every index the old and new contents differ in length and in filler, so a mixture of the
    // two matches neither. File 10 is 4 + 1070 + 2 = 1076 bytes when old and 4 + 1430 + 2 = 1436
    // when new, and the growing sizes give files chains of different lengths.
    auto old_bytes = [](int i) { return "old " + std::string(static_cast<std::size_t>(700 + i * 37), 'o') + std::to_string(i); };
    auto new_bytes = [](int i) { return "new " + std::string(static_cast<std::size_t>(900 + i * 53), 'n') + std::to_string(i); };
    // Two host versions of one folder "data".
    const fs::path old_data = dir / "old/data";
    // Both host folders end in "data", so putting either one at "/" lands in the same /data and
    // replaces its files by name.
    const fs::path new_data = dir / "new/data";
    for (int i = 0; i < FILES; ++i) write_bytes(old_data / ("file " + std::to_string(i) + ".bin"), old_bytes(i));
    for (int i = 0; i < FILES; ++i) write_bytes(new_data / ("file " + std::to_string(i) + ".bin"), new_bytes(i));
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), old_data.string(), "/"})));

    // How long a whole replacing put takes, to spread the kills over it.
    const auto began = std::chrono::steady_clock::now();
    // This timed run also leaves the new contents in the image, so round 0, which puts the old
    // ones, really has something to replace.
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), new_data.string(), "/"})));
    const auto whole = std::chrono::steady_clock::now() - began;

    // A fixed seed gives the same fractions on each run; the delays themselves still scale with
    // the measured time.
    std::mt19937 random(19);
    int killed_midway = 0;
    for (int round = 0; round < 20; ++round) {
        // Each round replaces new by old or old by new; a kill at any moment.
        const std::string from = (round % 2 == 0 ? old_data : new_data).string();
        const pid_t child = start_tool({"put", image.string(), from, "/"}, dir / "put.err");
        // The delay is a random share of the measured time, from 0 to 1.2. If a whole put took 500
        // ms, the kills fall between 0 and 600 ms, so some may come after the run has ended.
        const auto after = std::chrono::duration_cast<std::chrono::microseconds>(whole) *
                           std::uniform_real_distribution<double>(0.0, 1.2)(random);
        std::this_thread::sleep_for(after);
        // The child has not been reaped yet, so its pid cannot have been given to another process
        // even if it has already ended. Waiting before the kill would lose that guarantee.
        kill(child, SIGKILL);
        // Only a death by SIGKILL counts as killed midway; a put that finished before the signal
        // came returns its own exit code and is not counted.
        if (wait_status(child) == 128 + SIGKILL) ++killed_midway;

        EXPECT_EQ(fsck_notes_beyond_the_partial_copy(image), "") << "round " << round;
        const fs::path out = dir / ("out" + std::to_string(round));
        // The get must end with status 0: whatever the kill interrupted, each file listed in /data
        // has to be readable to its full size. The folder's own name is kept below the target,
        // hence out/data in the paths read next.
        const ToolRun get = fat16img({"get", image.string(), "/data", out.string()});
        EXPECT_EQ(get.status, 0) << get.err;
        // Whole contents are compared, so a file that is cut short or part old and part new is
        // counted, while any mix of old files and new files in the folder is accepted.
        int neither = 0;
        for (int i = 0; i < FILES; ++i) {
            const std::string bytes = slurp(out / "data" / ("file " + std::to_string(i) + ".bin"));
            if (bytes != old_bytes(i) && bytes != new_bytes(i)) ++neither;
        }
        EXPECT_EQ(neither, 0) << "round " << round << ": files with neither their old nor their new bytes";
        fs::remove_all(out);
    }
    // The next run completes, and clears what killed runs left half-written.
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), new_data.string(), "/"})));
    const ToolRun ls = fat16img({"ls", image.string(), "/data"});
    EXPECT_EQ(ls.out.find(".fat16img-partial-"), std::string::npos) << ls.out;
    // Steps of 37 read back six of the files, from 0 to 185, and all must now be new: after an
    // uninterrupted run the old contents are no longer an acceptable answer.
    for (int i = 0; i < FILES; i += 37) {
        EXPECT_EQ(fat16img({"cat", image.string(), "/data/file " + std::to_string(i) + ".bin"}).out, new_bytes(i));
    }
    EXPECT_TRUE(fsck_image(image, FsckAllowing{true, true}).clean);
    std::printf("replace under kill -9: %d of 20 runs killed before they ended\n", killed_midway);
}

// The two versions need 1600 + 1700 = 3300 KiB together, more than the 3072 KiB volume, though the
// new one alone would fit once the old one was gone. A put that freed the old file first would
// succeed here; one that keeps it until the new copy is complete must report a full volume.
TEST(Fat16imgSafety, AReplaceThatDoesNotFitKeepsTheOldFile) {
    TempDir dir;
    const fs::path image = dir / "tight.img";
    small_image(dir, image, "3M");
    write_bytes(dir / "big.bin", std::string(1600u << 10, 'o'));
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / "big.bin").string(), "/"})));
    write_bytes(dir / "big.bin", std::string(1700u << 10, 'n'));
    EXPECT_TRUE(failed_with_one_line(fat16img({"put", image.string(), (dir / "big.bin").string(), "/"}), "put",
                                     "the volume is full"));
    EXPECT_EQ(fat16img({"cat", image.string(), "/big.bin"}).out, std::string(1600u << 10, 'o'));
    EXPECT_TRUE(fsck_silent(image));
}

// ---- build ------------------------------------------------------------------------------------

TEST(Fat16imgSafety, BuildRefusesATreeThatCannotFitAndLeavesTheOldImage) {
    TempDir dir;
    const fs::path image = dir / "small.img";
    small_image(dir, image, "4M");
    // Taken before either build, so the later comparisons show that both failed runs left every
    // byte of the old image as it was.
    const std::string before = bytes_of(image);
    write_bytes(dir / "tree/big.bin", std::string(5u << 20, 'b'));
    const ToolRun r = fat16img({"build", (dir / "tree").string(), image.string(), "4M"});
    EXPECT_TRUE(failed_with_one_line(r, "build", "nothing was changed")) << shown(r);
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both images, 4 MiB
    // each.
    EXPECT_TRUE(bytes_of(image) == before);
    // A tree that passes the first check but fills the volume on the way:
    // the old image stays, and the message names the user's file.
    fs::remove(dir / "tree/big.bin");
    // The contents add up to 700 + 60 * 65536 = 3,932,860 bytes, less than the 4,194,304 of the
    // volume. But each one-byte file takes a whole cluster, at least 512 bytes, which raises the
    // need to 4,290,560 or more, so space runs out while files are being copied.
    for (int i = 0; i < 700; ++i) write_bytes(dir / "tree" / ("f" + std::to_string(i)), std::string(1, 'x'));
    for (int i = 0; i < 60; ++i) write_bytes(dir / "tree/d" / ("g" + std::to_string(i)), std::string(64u << 10, 'y'));
    const ToolRun full = fat16img({"build", (dir / "tree").string(), image.string(), "4M"});
    EXPECT_NE(full.status, 0);
    // The new image grows in a file beside the old one, named with this suffix. The user never
    // typed that name, so the message must not show it, and the file must be gone after the
    // failure.
    EXPECT_EQ(full.err.find("fat16img-new"), std::string::npos) << full.err;
    EXPECT_TRUE(bytes_of(image) == before);
    EXPECT_FALSE(fs::exists(image.string() + ".fat16img-new"));
}

// The tool is always given the link, and the checks look at the link and at the file behind it.
// Renaming a fresh file over the given path would turn the link into a plain file and leave the
// real image with its old contents.
TEST(Fat16imgSafety, BuildAndMkfsKeepTheUsersFileItsLinkAndMode) {
    TempDir dir;
    fs::create_directories(dir / "store");
    const fs::path real = dir / "store/card.img";
    const fs::path link = dir / "card.img";
    small_image(dir, real);
    fs::create_symlink(real, link);
    chmod(real.c_str(), 0640);
    write_bytes(dir / "tree/hello.txt", "hello\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"mkfs", link.string(), "8M", "--label", "PLAIN"},
          std::vector<std::string>{"build", (dir / "tree").string(), link.string(), "8M"},
          std::vector<std::string>{"mkfs", link.string(), "6M"}}) {
        ASSERT_TRUE(succeeded(fat16img(args))) << args[0];
        EXPECT_TRUE(fs::is_symlink(link)) << args[0];
        struct stat st {};
        ASSERT_EQ(stat(real.c_str(), &st), 0);
        // The mask drops the file-type bits and keeps the permission bits, so the mode set by
        // chmod above can be compared directly.
        EXPECT_EQ(st.st_mode & 07777, 0640u) << args[0];
        EXPECT_TRUE(fsck_silent(real)) << args[0];
    }
    // The last of the three runs asked for 6M after two of 8M, so this size shows that the file
    // behind the link was itself cut down.
    EXPECT_EQ(fs::file_size(real), 6u << 20);
    EXPECT_TRUE(succeeded(fat16img({"ls", link.string()})));
}

// ---- a reader whose image shrinks; what cannot be an image ------------------------------------

TEST(Fat16imgSafety, AnImageShrunkUnderAReaderGivesAnErrorNotABusError) {
    TempDir dir;
    const fs::path image = dir / "shrunk.img";
    ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string(), "32M"})));
    // 20 MiB is far more than a pipe buffers, so cat blocks in a write with most of the file still
    // unread.
    write_bytes(dir / "big.bin", std::string(20u << 20, 'z'));
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / "big.bin").string(), "/"})));
    // cat writes into a pipe nobody reads yet, so it stops inside the file;
    // the image is cut meanwhile, then the pipe drained.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const std::string exe = program_path("fat16img").string();
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        // Descriptor 1 becomes the pipe's write end and descriptor 2 a file, so the data and the
        // error message can be judged apart.
        dup2(pipe_fds[1], 1);
        const int err = open((dir / "cat.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        execl(exe.c_str(), exe.c_str(), "cat", image.c_str(), "/big.bin", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit ends the child without running the test program's own
        // cleanup a second time, and 127 then fails the status check below.
        _exit(127);
    }
    // The parent must give up its copy of the write end. While any copy is open, the draining loop
    // below would wait for more data and never see the end of the pipe.
    close(pipe_fds[1]);
    std::vector<char> chunk(1 << 16);
    // This read blocks until cat has written something, which proves it has the image open and is
    // inside the file before the cut.
    ASSERT_GT(read(pipe_fds[0], chunk.data(), chunk.size()), 0);
    // The cut to 1 MiB removes most of the file's data. A program that reads through a memory
    // mapping gets SIGBUS when it touches a page past the new end, which would end it by signal
    // instead of with a message.
    ASSERT_EQ(truncate(image.c_str(), 1 << 20), 0);
    // The pipe has to be drained before the child is waited for; otherwise cat could stay blocked
    // in its write and the wait would never return.
    while (read(pipe_fds[0], chunk.data(), chunk.size()) > 0) {
    }
    close(pipe_fds[0]);
    const int status = wait_status(child);
    // wait_status gives 128 or more for a death by signal, so an exact 1 means the tool noticed
    // the short image and ended by itself.
    EXPECT_EQ(status, 1) << "a signal ended it: " << status;
    const std::string err = slurp(dir / "cat.err");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // rfind with position 0 can only match at the start, so this asks whether the message begins
    // with the tool and subcommand.
    EXPECT_EQ(err.rfind("fat16img: cat: ", 0), 0u) << err;
}

// Merely opening a FIFO for reading blocks until someone opens it for writing, and /dev/zero never
// ends. The kind of file therefore has to be checked before any attempt to read it as an image.
TEST(Fat16imgSafety, WhatCannotBeAnImageIsRefusedAtOnce) {
    TempDir dir;
    const fs::path fifo = dir / "fifo.img";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    fs::create_directories(dir / "folder.img");
    // The loop takes args[0] as the subcommand for the expected message and args[1] as the path
    // for failure texts, so a new case must keep that order.
    struct Case {
        std::vector<std::string> args;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {{"ls", fifo.string()}, "neither a regular file nor a block device"},
        {{"info", fifo.string()}, "neither a regular file nor a block device"},
        {{"ls", (dir / "folder.img").string()}, "it is a folder"},
        {{"ls", "/dev/zero"}, "neither a regular file nor a block device"},
        {{"mkfs", "/dev/zero", "8M"}, "neither a regular file nor a block device"},
    };
    for (const Case& c : cases) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_TRUE(failed_with_one_line(fat16img(c.args), c.args[0], c.mentions)) << c.args[1];
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << c.args[1];
    }
}

// Each write to /dev/full fails with "no space left". Short output may sit in a buffer until the
// program flushes it at the end, so the tool has to check that last flush too and not only its
// single writes.
TEST(Fat16imgSafety, AFailedWriteOfStandardOutputIsAFailure) {
    TempDir dir;
    const fs::path image = dir / "out.img";
    small_image(dir, image);
    for (const std::string sub : {"info", "ls", "cat"}) {
        const std::string command = shell_quote(program_path("fat16img").string()) + " " + sub + " " +
                                    shell_quote(image.string()) + (sub == "cat" ? " /keep.txt" : "") + " > /dev/full";
        const CommandResult r = run_command(command);
        EXPECT_NE(r.status, 0) << sub;
        EXPECT_NE(r.output.find("cannot write standard output"), std::string::npos) << r.output;
    }
}

// ---- names from a crafted image -------------------------------------------------------------

TEST(Fat16imgSafety, LongNamesFatForbidsAreShownAndCopiedUnderTheirOwn83Names) {
    TempDir dir;
    const fs::path image = dir / "spoof.img";
    ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string(), "8M"})));
    write_bytes(dir / "notes.txt", "the real notes\n");
    write_bytes(dir / "Other.txt", "planted\n");
    write_bytes(dir / "Third.txt", "third\n");
    write_bytes(dir / "Fourth.txt", "fourth\n");
    for (const char* name : {"notes.txt", "Other.txt", "Third.txt", "Fourth.txt"}) {
        ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / name).string(), "/"})));
    }
    // The names are planted by editing the raw bytes, since put takes its names from real host
    // files and refuses what FAT cannot hold.
    std::string bytes = bytes_of(image);
    const Layout l = layout_of(bytes);
    // The name becomes "x\notes.txt", which a DOS-style path reader would split into a folder x
    // and the file notes.txt. A search over 32 entries is enough: four files with one slot each
    // need eight.
    respell_slot(bytes, slot_spelling(bytes, l.root, 32, u"Other"), u"x\\notes.txt");
    // As a target of get, ".." would point out of the folder being written.
    respell_slot(bytes, slot_spelling(bytes, l.root, 32, u"Third"), u"..");
    // ESC ] 0 ; starts a terminal command that sets the window title, and the bell character ends
    // it; printed raw, it would act on the user's terminal.
    respell_slot(bytes, slot_spelling(bytes, l.root, 32, u"Fourt"), u"a\x1B]0;pwn\x07");
    write_bytes(image, bytes);

    const ToolRun ls = fat16img({"ls", image.string()});
    EXPECT_TRUE(succeeded(ls));
    // The entries appear in the order they were put, not sorted, and each respelled one falls back
    // to the 8.3 name of its short entry. notes.txt was not edited and keeps its long name.
    EXPECT_EQ(ls.out, "notes.txt\nOTHER~1.TXT\nTHIRD~1.TXT\nFOURTH~1.TXT\n");
    const ToolRun get = fat16img({"get", image.string(), "/", (dir / "out").string()});
    EXPECT_TRUE(succeeded(get));
    // The planted file must not have landed on the real one, so both are read back, each under its
    // own name.
    EXPECT_EQ(slurp(dir / "out/notes.txt"), "the real notes\n");
    EXPECT_EQ(slurp(dir / "out/OTHER~1.TXT"), "planted\n");
    EXPECT_EQ(slurp(dir / "out/THIRD~1.TXT"), "third\n");
    EXPECT_EQ(slurp(dir / "out/FOURTH~1.TXT"), "fourth\n");
    // What ls does not show cannot be used as a path either: the forbidden spelling finds nothing.
    EXPECT_TRUE(failed_with_one_line(fat16img({"cat", image.string(), "/x\\notes.txt"}), "cat", "no such file"));
}

TEST(Fat16imgSafety, ControlCharactersFromTheImageReachNoTerminal) {
    TempDir dir;
    const fs::path image = dir / "escape.img";
    ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string(), "8M", "--label", "CALM"})));
    write_bytes(dir / "Tinted.txt", "x");
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / "Tinted.txt").string(), "/"})));
    std::string bytes = bytes_of(image);
    const Layout l = layout_of(bytes);
    // A long name holding a C1 control, which FAT allows in long names, and
    // a label that would set the terminal's title.
    respell_slot(bytes, slot_spelling(bytes, l.root, 32, u"Tinte"), u"T\u009B1mred");
    const std::uint32_t label = short_entry(bytes, l.root, 32, "CALM       ");
    // Both copies of the label are changed, the entry in the root folder and the field at byte 43
    // of the boot sector. The text is padded to exactly 11 bytes, 6 of sequence and 5 spaces, so
    // the bytes around it keep their places.
    bytes.replace(label, 11, std::string("\x1B]0;X\x07     ", 11));
    bytes.replace(43, 11, std::string("\x1B]0;X\x07     ", 11));
    write_bytes(image, bytes);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"ls", "-l", image.string()},
                                                 std::vector<std::string>{"info", image.string()}}) {
        const ToolRun r = fat16img(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The loop variable is unsigned so that UTF-8 bytes of 0x80 and more compare as large
        // values and pass; as a signed char they would be negative and fail the test for 0x20.
        for (unsigned char c : r.out) {
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << args[0] << " printed byte " << int(c) << ":\n" << r.out;
        }
        // U+009B is the two bytes C2 9B in UTF-8, and both pass the check of single bytes above,
        // so the pair is looked for separately.
        EXPECT_EQ(r.out.find("\xC2\x9B"), std::string::npos) << r.out;
    }
    // Control characters are shown as a backslash and three octal digits: ESC is 033 and the bell
    // 007.
    EXPECT_NE(fat16img({"info", image.string()}).out.find("\\033]0;X\\007"), std::string::npos);
}

TEST(Fat16imgSafety, AFolderTwoEntriesShowUnderOneNameIsCopiedByPosition) {
    TempDir dir;
    const fs::path image = dir / "twins.img";
    ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string(), "8M"})));
    write_bytes(dir / "first.txt", "first\n");
    write_bytes(dir / "Second.txt", "second\n");
    for (const char* name : {"first.txt", "Second.txt"}) {
        ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / name).string(), "/"})));
    }
    std::string bytes = bytes_of(image);
    const Layout l = layout_of(bytes);
    // Only the long name is changed, so two entries now show as first.txt while their 8.3 names
    // still differ.
    respell_slot(bytes, slot_spelling(bytes, l.root, 32, u"Secon"), u"first.txt");
    write_bytes(image, bytes);
    const ToolRun get = fat16img({"get", image.string(), "/", (dir / "out").string()});
    // The run reports failure for the entry it leaves out, yet the first of the two is copied with
    // its own contents, not overwritten by the second.
    EXPECT_EQ(get.status, 1);
    EXPECT_NE(get.err.find("/first.txt: another entry of its folder shows the same name"), std::string::npos) << get.err;
    EXPECT_EQ(slurp(dir / "out/first.txt"), "first\n");
}

// ---- extraction and puts go on past what they cannot copy ---------------------------------------

TEST(Fat16imgSafety, GetReportsWhatItCannotCopyAndCopiesTheRest) {
    TempDir dir;
    const fs::path image = dir / "partly.img";
    ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string(), "8M"})));
    // A FAT16 volume has at least 4085 clusters, so on 8 MiB a cluster is at most 2048 bytes and
    // 5000 bytes take three or more. That leaves a chain that can be cut after its first cluster.
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) write_bytes(dir / "tree" / name, std::string(5000, name[0]));
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / "tree").string(), "/"})));
    // b.txt's chain is cut after its first cluster; d.txt meets a planted link.
    std::string bytes = bytes_of(image);
    const Layout l = layout_of(bytes);
    const std::uint32_t tree = short_entry(bytes, l.root, 16, "TREE       ");
    // Data clusters are numbered from 2, so cluster 2 lies at l.data itself and cluster 5 three
    // clusters further on.
    const std::uint32_t folder = l.data + (first_cluster(bytes, tree) - 2u) * l.cluster_bytes;
    const std::uint32_t b = short_entry(bytes, folder, 16, "B       TXT");
    // A FAT16 table entry is two bytes, so the entry of cluster n lies 2n bytes into the table.
    // Writing 0xFFFF there marks the end of the chain while the folder entry still claims 5000
    // bytes.
    const std::uint32_t link = l.fat + first_cluster(bytes, b) * 2u;
    bytes[link] = '\xFF';
    bytes[link + 1] = '\xFF';
    write_bytes(image, bytes);
    fs::create_directories(dir / "out/tree");
    fs::create_directories(dir / "elsewhere");
    // The link's target does not exist. Creating out/tree/d.txt by simply opening it would follow
    // the link and make the file in "elsewhere", which is why that folder is checked for being
    // empty at the end.
    fs::create_symlink(dir / "elsewhere/d.txt", dir / "out/tree/d.txt");

    const ToolRun get = fat16img({"get", image.string(), "/", (dir / "out").string()});
    EXPECT_EQ(get.status, 1);
    // One line for b.txt and one for d.txt; anything more would mean that a failure had spilled
    // over to a file that could be copied.
    EXPECT_EQ(std::count(get.err.begin(), get.err.end(), '\n'), 2) << get.err;
    EXPECT_NE(get.err.find("/tree/b.txt: reads end after"), std::string::npos) << get.err;
    EXPECT_NE(get.err.find("d.txt: cannot create it"), std::string::npos) << get.err;
    EXPECT_EQ(slurp(dir / "out/tree/a.txt"), std::string(5000, 'a'));
    EXPECT_EQ(slurp(dir / "out/tree/c.txt"), std::string(5000, 'c'));
    EXPECT_FALSE(fs::exists(dir / "out/tree/b.txt"));  // no partial copy is left
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// Each entry that is left out costs one line on standard error and turns the exit status to 1, but
// does not stop the walk: "z last.txt" arrives although three others were refused.
TEST(Fat16imgSafety, PutLeavesOutWhatFatCannotHoldAndPutsTheRest) {
    TempDir dir;
    const fs::path image = dir / "skips.img";
    ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string(), "8M"})));
    const fs::path tree = dir / "tree";
    write_bytes(tree / "plain.txt", "plain");
    ASSERT_EQ(mkfifo((tree / "pipe").c_str(), 0644), 0);
    write_bytes(tree / "what?.txt", "q");
    write_bytes(tree / "Same.txt", "1");
    // On a case-sensitive host these are two files, but FAT compares names without regard to case.
    // The first one taken, Same.txt, stays, and the second is reported instead of replacing it.
    write_bytes(tree / "same.TXT", "2");
    write_bytes(tree / "z last.txt", "last");
    const ToolRun r = fat16img({"put", image.string(), tree.string(), "/"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    EXPECT_NE(r.err.find("pipe: it is a FIFO"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("what?.txt: the name holds '?'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("same.TXT: FAT takes it for the same name"), std::string::npos) << r.err;
    EXPECT_EQ(fat16img({"ls", image.string(), "/tree"}).out, "Same.txt\nplain.txt\nz last.txt\n");
    EXPECT_TRUE(fsck_silent(image));
}

// The five extra entries cover the outcomes: a link inside the tree is copied as the file it
// points to, while links that lead outside, to an enclosing folder or to nothing are reported and
// left out.
TEST(Fat16imgSafety, LinksAreFollowedOnlyInsideTheTreeUnlessAsked) {
    TempDir dir;
    const fs::path tree = dir / "tree";
    write_bytes(tree / "real.txt", "inside\n");
    write_bytes(dir / "secret.txt", "secret\n");
    fs::create_directories(tree / "sub");
    fs::create_symlink(tree / "real.txt", tree / "sub/inner link.txt");
    fs::create_symlink(dir / "secret.txt", tree / "outer link.txt");
    // This link points from sub back to the folder that holds sub, so a walk that entered it would
    // never end.
    fs::create_symlink(tree, tree / "sub/loop");
    fs::create_symlink(dir / "nothing", tree / "dangling");
    const fs::path image = dir / "links.img";
    const ToolRun r = fat16img({"build", tree.string(), image.string(), "8M"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    EXPECT_NE(r.err.find("outer link.txt: it is a link that leads outside the tree"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("loop: it is a link to a folder that holds it"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dangling: it is a link that leads nowhere"), std::string::npos) << r.err;
    // Build ended with status 1 but still wrote the image, holding all that could be copied.
    EXPECT_EQ(fat16img({"cat", image.string(), "/sub/inner link.txt"}).out, "inside\n");
    EXPECT_TRUE(failed_with_one_line(fat16img({"cat", image.string(), "/outer link.txt"}), "cat", "no such file"));

    const ToolRun followed = fat16img({"put", "-L", image.string(), (tree / "outer link.txt").string(), "/"});
    EXPECT_TRUE(succeeded(followed));
    // -L follows what leads outside; what leads nowhere or round a loop is
    // still left out.
    ASSERT_TRUE(succeeded(fat16img({"mkdir", image.string(), "/again"})));
    // Two lines remain, for the loop and the dangling link; the link that leads outside is now
    // copied. The separate folder /again keeps this copy apart from the link put directly into the
    // root above.
    const ToolRun all = fat16img({"put", "--follow-links", image.string(), tree.string(), "/again"});
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(std::count(all.err.begin(), all.err.end(), '\n'), 2) << all.err;
    EXPECT_EQ(fat16img({"cat", image.string(), "/outer link.txt"}).out, "secret\n");
    EXPECT_EQ(fat16img({"cat", image.string(), "/again/tree/outer link.txt"}).out, "secret\n");
    EXPECT_TRUE(fsck_silent(image));
}

// ---- paths at the limit -------------------------------------------------------------------------

// A chain of folders whose path is `units` long ("\" before each element).
std::vector<std::string> folders_of_length(std::size_t units) {
    std::vector<std::string> path;
    std::size_t used = 0;
    while (used < units) {
        const std::size_t left = units - used;
        // Each element costs its length plus one for the separator. For 259 units the first two
        // take 101 each and leave 57, so the last has 56 characters: 100, 100, 56.
        const std::size_t element = left > 101 ? 100 : left - 1;
        // Each level gets its own letter, a, b, c, and all are ASCII, so characters, bytes and
        // UTF-16 units count the same.
        path.push_back(std::string(element, static_cast<char>('a' + path.size())));
        used += element + 1;
    }
    return path;
}

TEST(Fat16imgSafety, EveryPathTheToolCanMakeItCanReach) {
    // 259 is the longest path the tool accepts, so these are the last three lengths below the
    // refusal. What mkdir can make has to stay within reach of ls, get and rm too, or a user could
    // neither read nor delete it.
    for (const std::size_t units : {257u, 258u, 259u}) {
        TempDir dir;
        const fs::path image = dir / "deep.img";
        ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string(), "8M"})));
        std::string path;
        for (const std::string& element : folders_of_length(units)) {
            path += "/" + element;
            ASSERT_TRUE(succeeded(fat16img({"mkdir", image.string(), path}))) << units;
        }
        EXPECT_TRUE(succeeded(fat16img({"ls", image.string(), path}))) << units;
        EXPECT_TRUE(succeeded(fat16img({"ls", "-R", image.string(), "/"}))) << units;
        EXPECT_TRUE(succeeded(fat16img({"get", image.string(), "/", (dir / "out").string()}))) << units;
        EXPECT_TRUE(succeeded(fat16img({"rm", "-r", image.string(), "/" + folders_of_length(units)[0]}))) << units;
        EXPECT_TRUE(fsck_silent(image));
    }
    TempDir dir;
    const fs::path image = dir / "over.img";
    ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string(), "8M"})));
    std::string path;
    const std::vector<std::string> over = folders_of_length(260);
    // All elements but the last are made, which gives a path of 202 units. The last one, 57
    // characters and its separator, would bring it to 260, one past the limit.
    for (std::size_t i = 0; i + 1 < over.size(); ++i) {
        path += "/" + over[i];
        ASSERT_TRUE(succeeded(fat16img({"mkdir", image.string(), path})));
    }
    EXPECT_TRUE(failed_with_one_line(fat16img({"mkdir", image.string(), path + "/" + over.back()}), "mkdir",
                                     "259 UTF-16 units"));
}

TEST(Fat16imgSafety, AMoveThatWouldTakeAPathInsidePastTheLimitIsRefused) {
    TempDir dir;
    const fs::path image = dir / "move.img";
    ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string(), "8M"})));
    // /A100 holds a file whose path is 259 units.
    const std::string top = "/" + std::string(100, 'A');
    const std::string mid = top + "/" + std::string(100, 'b');
    // The two folders take 2 * 101 = 202 units and the separator one more, which leaves 56
    // characters for the file name to end at exactly 259.
    const std::string file = mid + "/" + std::string(259 - 202 - 1, 'c');
    write_bytes(dir / "f", "deep\n");
    ASSERT_TRUE(succeeded(fat16img({"mkdir", image.string(), top, mid})));
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / "f").string(), file})));
    ASSERT_TRUE(succeeded(fat16img({"mkdir", image.string(), "/x"})));
    // /x exists, so the folder would move into it and each path below would grow by the two units
    // of "/x": the file would reach 261. The limit has to be checked for what lies inside the
    // folder, not just for the folder's own new path.
    EXPECT_TRUE(failed_with_one_line(fat16img({"mv", image.string(), top, "/x"}), "mv", "259 UTF-16 units"));
    EXPECT_EQ(fat16img({"cat", image.string(), file}).out, "deep\n");
    // /y does not exist, so this is a rename. The file's path shrinks to 2 + 101 + 57 = 160 units.
    EXPECT_TRUE(succeeded(fat16img({"mv", image.string(), top, "/y"})));  // shorter: allowed
    EXPECT_EQ(fat16img({"cat", image.string(), "/y/" + std::string(100, 'b') + "/" + std::string(56, 'c')}).out,
              "deep\n");
    EXPECT_TRUE(fsck_silent(image));
}

// ---- names PCs take for one ----------------------------------------------------------------------

TEST(Fat16imgSafety, NamesAlikeInCaseBeyondLatin1AreOneName) {
    TempDir dir;
    const fs::path image = dir / "case.img";
    ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string(), "8M"})));
    // Each pair is one name with its case swapped, using Greek, Turkish, Dutch and Polish letters,
    // so folding only ASCII or Latin-1 would take them for different names.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"Ωmega.txt", "ωMEGA.txt"}, {"Ğ.txt", "ğ.txt"}, {"Ĳ.txt", "ĳ.txt"}, {"Łódź.txt", "łÓDŹ.txt"}};
    for (const auto& [first, second] : pairs) {
        // The two spellings lie in separate host folders, so they cannot collide on the host
        // whatever its file system does with case.
        write_bytes(dir / "one" / first, "first");
        write_bytes(dir / "two" / second, "second");
        ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / "one" / first).string(), "/"})));
        ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / "two" / second).string(), "/"})));
        // Replaced, under the name it had.
        EXPECT_EQ(fat16img({"cat", image.string(), "/" + first}).out, "second");
    }
    ASSERT_TRUE(succeeded(fat16img({"mkdir", image.string(), "/Ящик"})));
    EXPECT_TRUE(failed_with_one_line(fat16img({"mkdir", image.string(), "/яЩИК"}), "mkdir", "exists"));
    // One line for each pair, in the spelling that came first. Two names taken as different would
    // show as an extra line.
    EXPECT_EQ(fat16img({"ls", image.string()}).out, "Ωmega.txt\nĞ.txt\nĲ.txt\nŁódź.txt\nЯщик/\n");
    EXPECT_TRUE(fsck_silent(image));
}

// ---- moves -------------------------------------------------------------------------------------

TEST(Fat16imgSafety, ACaseOnlyRenameChangesTheStoredCase) {
    TempDir dir;
    const fs::path image = dir / "recase.img";
    small_image(dir, image);
    const std::string img = image.string();
    // The new name matches the file's own present entry when case is ignored, so the check for an
    // existing target must not count the entry that is being renamed.
    EXPECT_TRUE(succeeded(fat16img({"mv", img, "/keep.txt", "/KEEP.TXT"})));
    EXPECT_TRUE(succeeded(fat16img({"mv", img, "/docs", "/DOCS"})));
    // The source says /DOCS and the target /docs; both must resolve to the same folder, whatever
    // case it is stored in.
    EXPECT_TRUE(succeeded(fat16img({"mv", img, "/DOCS/kept too.txt", "/docs/Kept Too.txt"})));
    // A rename writes the new entry before it frees the old, so both moved.
    EXPECT_EQ(fat16img({"ls", "-R", img, "/"}).out, "/:\nDOCS/\nKEEP.TXT\n\n/DOCS:\nKept Too.txt\n");
    EXPECT_TRUE(fsck_silent(image));
    // Into its own subtree through the 8.3 alias of a long name.
    ASSERT_TRUE(succeeded(fat16img({"mkdir", img, "/DOCS/Long inner name"})));
    // The target's path is spelled in another case and through a short alias, so comparing path
    // texts is not enough to see that it lies inside /DOCS. Carrying out the move would detach the
    // folder from the root.
    EXPECT_TRUE(failed_with_one_line(fat16img({"mv", img, "/docs", "/DOCS/LONGIN~1/x"}), "mv", "itself"));
}

// ---- partitions far into a card, mkfs's own checks ------------------------------------------------

TEST(Fat16imgSafety, APartitionPast2GiBIsServedAndABadEntryIsNamed) {
    TempDir dir;
    const fs::path image = dir / "card.img";
    {
        std::ofstream(image.string()).close();
    }
    // 3 GiB, sparse: a FAT16 partition of 64 MiB starting at 2.5 GiB.
    ASSERT_EQ(truncate(image.c_str(), 3LL << 30), 0);
    // In sectors of 512 bytes this is 5,242,880. The byte offset, 2,684,354,560, is above the
    // 2,147,483,647 that a signed 32-bit number can hold, so it needs 64-bit arithmetic all the
    // way.
    constexpr std::uint64_t START = (5ULL << 30) / 2 / 512;
    const CommandResult table = run_command("printf 'label: dos\\nstart=" + std::to_string(START) +
                                            ", size=131072, type=6\\n' | sfdisk -q " + shell_quote(image.string()));
    ASSERT_EQ(table.status, 0) << table.output;
    // No size is given, since the partition's entry in the table sets it: 131,072 sectors, which
    // is 64 MiB.
    ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string()})));
    write_bytes(dir / "far.txt", "far away\n");
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / "far.txt").string(), "/"})));
    EXPECT_EQ(fat16img({"cat", image.string(), "/far.txt"}).out, "far away\n");
    const ToolRun info = fat16img({"info", image.string()});
    EXPECT_TRUE(succeeded(info));
    EXPECT_NE(info.out.find(std::to_string(START)), std::string::npos) << info.out;

    // An entry of no sectors, and one that runs past the card's end.
    std::string bytes(512, '\0');
    {
        // Only the first sector is read and later written back, since loading the image whole
        // would take 3 GiB of memory.
        std::ifstream in(image, std::ios::binary);
        in.read(bytes.data(), 512);
    }
    // The partition table starts at byte 446 and the first entry's sector count 12 bytes into it,
    // four bytes with the lowest first.
    const auto set_count = [&](std::uint32_t count) {
        for (int k = 0; k < 4; ++k) bytes[446 + 12 + k] = static_cast<char>((count >> (8 * k)) & 0xFF);
        // Opening for both reading and writing keeps the rest of the file; for writing alone it
        // would be cut to nothing. The stream closes when the lambda returns, so the tool sees the
        // new sector.
        std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
        out.write(bytes.data(), 512);
    };
    set_count(0);
    EXPECT_TRUE(failed_with_one_line(fat16img({"ls", "--partition", "1", image.string()}), "ls", "holds no sectors"));
    // Added in 32 bits, start and count would wrap round to 5,242,879, which is below the card's
    // 6,291,456 sectors and would look like a partition that fits. Only a wider sum shows the end
    // lying past the image.
    set_count(0xFFFFFFFF);
    EXPECT_TRUE(failed_with_one_line(fat16img({"ls", "--partition", "1", image.string()}), "ls",
                                     "ends past the image's end"));
}

TEST(Fat16imgSafety, MkfsTellsWhatIsWrongAndReformatsADamagedBootSector) {
    TempDir dir;
    const fs::path image = dir / "mk.img";
    EXPECT_TRUE(failed_with_one_line(fat16img({"mkfs", "--partition", "1", image.string(), "8M"}), "mkfs",
                                     "no partition table"));
    // A refused mkfs must not leave an empty or half-made image at a path where there was none.
    EXPECT_FALSE(fs::exists(image));
    EXPECT_TRUE(failed_with_one_line(fat16img({"mkfs", image.string(), "8M", "--label", " LEAD"}), "mkfs",
                                     "cannot start with a space"));
    // Byte 13 of the boot sector is the number of sectors per cluster, which must be a power of
    // two, so 0, 3 and 255 are all invalid; byte 16 is the number of allocation tables, and 0
    // leaves none.
    for (const auto& [offset, value] : std::vector<std::pair<int, char>>{{13, 0}, {13, 3}, {13, '\xFF'}, {16, 0}}) {
        small_image(dir, image);
        std::string bytes = bytes_of(image);
        bytes[static_cast<std::size_t>(offset)] = value;
        write_bytes(image, bytes);
        EXPECT_TRUE(failed_with_one_line(fat16img({"info", image.string()}), "info", "no FAT16 volume"))
            << offset << "=" << int(value);
        // The same bytes that make info refuse the image must not stop mkfs, which writes a new
        // volume and so cannot depend on the old boot sector being valid.
        EXPECT_TRUE(succeeded(fat16img({"mkfs", image.string(), "8M"}))) << offset << "=" << int(value);
        EXPECT_TRUE(fsck_silent(image));
        fs::remove(image);
    }
}

}  // namespace
}  // namespace fat16::test
