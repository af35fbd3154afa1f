// The power-loss model itself: what each model keeps or loses, and its refusals.
#include "tests/power_loss_model.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <set>

#include "key/directory.h"
#include "tests/test_util.h"

namespace velmora {
namespace testing {
namespace {

namespace fs = boost::filesystem;

// A tree in a line: every name with its size, "zeros" marking data that is all zero bytes.
std::string render(const FileTree& tree) {
    // Names come in map order, so two trees with the same names, sizes and zero marks give the
    // same text whatever their file numbers. Directories leave no trace in it, and a tree without
    // files gives "".
    std::string text;
    for (const auto& name : tree.names) {
        const std::string& bytes = tree.data.at(name.second);
        // An empty file shows as "=0" without the mark, so lost data (d/f=0) stays distinct from
        // data that came back as zeros (d/f=zeros5000).
        const bool zeros = !bytes.empty() && bytes.find_first_not_of('\0') == std::string::npos;
        text += (text.empty() ? "" : " ") + name.first + "=" + (zeros ? "zeros" : "") +
                std::to_string(bytes.size());
    }
    return text;
}

// Trees that render alike collapse in the set, so its size may be below the number of trees
// visited. The generator starts from the same seed on each call.
std::set<std::string> statesOf(const PowerLoss& loss, PersistenceModel model,
                               std::size_t cap = 4096, bool* sampled = nullptr) {
    std::set<std::string> states;
    std::mt19937 random(7);
    const bool drawn =
        loss.states(model, cap, random, [&](const FileTree& tree) { states.insert(render(tree)); });
    if (sampled) *sampled = drawn;
    return states;
}

// The four directories exist from the start because the model refuses a step in a directory it
// does not have. Each listed name gets a file number of its own, from 1 up, so none are hard links
// of one another.
FileTree treeWith(std::initializer_list<std::pair<std::string, std::string>> files) {
    FileTree tree;
    tree.directories = {"", "d", "s", "t"};
    int file = 0;
    for (const auto& f : files) {
        tree.names[f.first] = ++file;
        tree.data[file] = f.second;
    }
    return tree;
}

using Set = std::set<std::string>;

TEST(PowerLossModelTest, UnflushedDataIsLostOrKeptInBlocks) {
    PowerLoss loss(treeWith({}));
    loss.take({"create", "d/f", "", ""});
    loss.take({"write", "d/f", "", std::string(5000, 'x')});
    // The empty string is the state in which the create itself was lost; d/f=0 is the create kept
    // without its data.
    EXPECT_EQ((Set{"", "d/f=0"}), statesOf(loss, PersistenceModel::A));
    // 5000 bytes hold one 4 KiB boundary past the start, so the cuts are 0, 4096 and the whole
    // 5000, besides the zeros of full size.
    EXPECT_EQ((Set{"", "d/f=0", "d/f=4096", "d/f=5000", "d/f=zeros5000"}),
              statesOf(loss, PersistenceModel::B));
    // The data's flush keeps the data, not the name.
    loss.take({"fsync", "d/f", "", ""});
    EXPECT_EQ((Set{"", "d/f=5000"}), statesOf(loss, PersistenceModel::A));
    EXPECT_EQ((Set{"", "d/f=5000"}), statesOf(loss, PersistenceModel::B));
    loss.take({"fsync-directory", "d", "", ""});
    EXPECT_EQ((Set{"d/f=5000"}), statesOf(loss, PersistenceModel::B));

    // Removed before anything was flushed: the removal may be lost, and the data with it or not.
    PowerLoss gone(treeWith({}));
    gone.take({"create", "d/f", "", ""});
    gone.take({"write", "d/f", "", std::string(5000, 'x')});
    gone.take({"unlink", "d/f", "", ""});
    // The subset with the create but not the unlink brings the file back, so the model has to keep
    // its bytes after the last name goes. Other subsets leave no file.
    EXPECT_EQ((Set{"", "d/f=0", "d/f=4096", "d/f=5000", "d/f=zeros5000"}),
              statesOf(gone, PersistenceModel::B));
}

TEST(PowerLossModelTest, ADirectoryKeepsAPrefixOrAnySubset) {
    PowerLoss loss(treeWith({}));
    for (const char* name : {"d/a", "d/b"}) loss.take({"create", name, "", ""});
    // d/b alone is missing here: it was created second, and a prefix that holds it also holds d/a.
    EXPECT_EQ((Set{"", "d/a=0", "d/a=0 d/b=0"}), statesOf(loss, PersistenceModel::A));
    EXPECT_EQ((Set{"", "d/a=0", "d/b=0", "d/a=0 d/b=0"}), statesOf(loss, PersistenceModel::B));
}

TEST(PowerLossModelTest, ARenameBetweenDirectoriesIsWholeAndOnDiskWithItsTarget) {
    for (const PersistenceModel model : {PersistenceModel::A, PersistenceModel::B}) {
        PowerLoss loss(treeWith({{"s/x", "old"}}));
        // This gives "s" an earlier change than the rename. Under model A the rename can then
        // persist only with s/later, so t/y=3 alone appears only under model B.
        loss.take({"create", "s/later", "", ""});
        loss.take({"rename", "t/y", "s/x", ""});
        // Never in both directories, never in neither.
        const Set expected = model == PersistenceModel::A
                                 ? Set{"s/x=3", "s/later=0 s/x=3", "s/later=0 t/y=3"}
                                 : Set{"s/x=3", "s/later=0 s/x=3", "t/y=3", "s/later=0 t/y=3"};
        EXPECT_EQ(expected, statesOf(loss, model)) << nameOf(model);
        // The directory it left, flushed, does not put it on disk.
        loss.take({"fsync-directory", "s", "", ""});
        // The flush of "s" fixes the create of s/later, but the rename still waits for "t", so
        // both of its outcomes remain.
        EXPECT_EQ((Set{"s/later=0 s/x=3", "s/later=0 t/y=3"}), statesOf(loss, model));
        loss.take({"fsync-directory", "t", "", ""});
        EXPECT_EQ((Set{"s/later=0 t/y=3"}), statesOf(loss, model));
    }
}

TEST(PowerLossModelTest, ALargeSpaceIsSampledUpToTheCap) {
    PowerLoss loss(treeWith({}));
    for (int i = 0; i < 14; ++i) loss.take({"create", "d/f" + std::to_string(i), "", ""});
    bool sampled = false;
    // Fourteen creates in one directory have 15 prefixes, from none to all, which is under the cap
    // of 100, so model A lists them in full.
    EXPECT_EQ(15u, statesOf(loss, PersistenceModel::A, 100, &sampled).size());
    EXPECT_FALSE(sampled);
    // The same creates have 2^14 subsets, far over the cap, so model B draws 100 of them.
    const std::size_t drawn = statesOf(loss, PersistenceModel::B, 100, &sampled).size();
    EXPECT_TRUE(sampled);
    EXPECT_GT(drawn, 90u);  // of 16,384: a few draws may repeat
    EXPECT_LE(drawn, 100u);
}

TEST(PowerLossModelTest, AStepItDoesNotKnowIsRefused) {
    PowerLoss loss(treeWith({{"d/f", "x"}}));
    const struct {
        RecordedStep step;
        const char* message;
    } cases[] = {
        {{"mkdir", "d/e", "", ""},
         "The power-loss model does not know the step \"mkdir d/e\": not modelled"},
        {{"write", "d/f", "", "y"},
         "The power-loss model does not know the step \"write d/f\": a write over data "
         "already there"},
        {{"unlink", "/elsewhere/f", "", ""},
         "The power-loss model does not know the step \"unlink /elsewhere/f\": outside the "
         "repository"},
        {{"create", "e/f", "", ""},
         "The power-loss model does not know the step \"create e/f\": no such directory"},
    };
    // The cases run in turn against one model, whose d/f already holds "x"; that is what makes the
    // write a refused one.
    for (const auto& c : cases) EXPECT_EQ(c.message, messageOf([&] { loss.take(c.step); }));
}

// The recorder sees every step of the library's directory primitives, and the model replays
// them to the tree that is there.
TEST(PowerLossModelTest, RecordedStepsReplayToTheTreeOnDisk) {
    TempDir temp;
    // Made before the start tree is read and before recording begins, since the model refuses a
    // mkdir step.
    for (const char* dir : {"s", "t"}) fs::create_directory(temp / dir);
    const FileTree start = readTree(temp.path());
    int flushes = 0;
    std::vector<RecordedStep> steps;
    {
        StepRecorder recorder(
            temp.path(), [&](const RecordedStep& step, const std::vector<RecordedStep>&) {
                // The counter moves only for flushes of "t", as the tests before it short-circuit.
                // The first such flush is skipped and the second, from the explicit sync, is
                // recorded.
                return step.operation == "fsync-directory" && step.path == "t" && ++flushes == 1;
            });
        const key::Directory top = key::Directory::open(temp.path());
        const key::Directory s = top.sub("s"), t = top.sub("t");
        s.create("x", "first");
        s.link("x", t, "x-link");
        s.rename("x", t, "y");
        t.create("z", "second");  // its flush of "t" is skipped
        EXPECT_TRUE(t.sync());
        t.remove("x-link");
        // Copied here because steps() returns a reference into the recorder, which ends with this
        // block.
        steps = recorder.steps();
    }
    // One flush from the create of "z" and one from sync(): the link, the rename and the removal
    // add none of their own.
    ASSERT_EQ(2, flushes);
    std::vector<std::string> described, written;
    for (const RecordedStep& step : steps) {
        described.push_back(step.describe());
        // The described form of a write leaves out its bytes, so they are collected and compared
        // separately.
        if (step.operation == "write") written.push_back(step.data);
    }
    EXPECT_EQ((std::vector<std::string>{
                  "create s/x", "fchmod s/x", "write s/x", "fsync s/x", "fsync-directory s",
                  "link t/x-link from s/x", "rename t/y from s/x", "create t/z", "fchmod t/z",
                  "write t/z", "fsync t/z", "fsync-directory t", "unlink t/x-link"}),
              described);
    EXPECT_EQ((std::vector<std::string>{"first", "second"}), written);
    PowerLoss replay(start);
    for (const RecordedStep& step : steps) replay.take(step);
    // Compared by name and bytes, since the replay and the fresh reading may number files
    // differently. The skipped flush does not matter here: seen() is what processes see, not what
    // is on disk.
    EXPECT_EQ(readTree(temp.path()).content(), replay.seen().content());
}

}  // namespace
}  // namespace testing
}  // namespace velmora
