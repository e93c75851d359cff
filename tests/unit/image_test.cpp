// Machine type of PE image files: the check behind the bitness mismatch message.
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "jvm/jvm.h"

namespace {

/* The bytes of a PE image's first headers: "MZ", the signature offset at
 * 0x3C, "PE\0\0" there and the machine type after it. */
std::string PeHeader(unsigned machine, unsigned peOffset = 0x80)
{
    std::string bytes(peOffset + 6, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    for (int i = 0; i < 4; i++)
        bytes[0x3C + i] = (char)((peOffset >> (8 * i)) & 0xFF);
    bytes.replace(peOffset, 4, std::string("PE\0\0", 4));
    bytes[peOffset + 4] = (char)(machine & 0xFF);
    bytes[peOffset + 5] = (char)(machine >> 8);
    return bytes;
}

class ImageFile : public ::testing::Test {
protected:
    std::string path_ = testing::TempDir() + "kv-image-" + std::to_string(getpid()) + ".dll";

    void TearDown() override { unlink(path_.c_str()); }

    unsigned MachineOf(const std::string &bytes)
    {
        FILE *f = fopen(path_.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return ReadImageMachine(path_.c_str());
    }
};

}  // namespace

TEST_F(ImageFile, MachineOfWellFormedHeaders)
{
    EXPECT_EQ(MachineOf(PeHeader(ImageMachineI386)), (unsigned)ImageMachineI386);
    EXPECT_EQ(MachineOf(PeHeader(ImageMachineAmd64)), (unsigned)ImageMachineAmd64);
    EXPECT_EQ(MachineOf(PeHeader(0xAA64)), 0xAA64u);
    /* The signature right after the DOS header, as small linkers put it. */
    EXPECT_EQ(MachineOf(PeHeader(ImageMachineAmd64, 0x40)), (unsigned)ImageMachineAmd64);
}

/* Whatever a file holds, the answer is a machine type or 0, never a read
 * past what the file has. */
TEST_F(ImageFile, AnythingElseIsNoImage)
{
    std::string truncatedAfterSignature = PeHeader(ImageMachineAmd64);
    truncatedAfterSignature.resize(truncatedAfterSignature.size() - 1);
    std::string noSignature = PeHeader(ImageMachineAmd64);
    noSignature[0x80] = 'N';
    std::string noMz = PeHeader(ImageMachineAmd64);
    noMz[0] = 'Z';
    std::string offsetPastEnd = PeHeader(ImageMachineAmd64);
    offsetPastEnd[0x3C + 1] = 0x10;
    std::string hugeOffset = PeHeader(ImageMachineAmd64);
    hugeOffset[0x3C + 3] = (char)0xFF;
    std::string offsetInsideDosHeader = PeHeader(ImageMachineAmd64);
    offsetInsideDosHeader[0x3C] = 0x3C;

    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"MZ alone", "MZ"},
        {"DOS header cut short", PeHeader(ImageMachineAmd64).substr(0, 63)},
        {"cut after the signature", truncatedAfterSignature},
        {"no PE signature", noSignature},
        {"no MZ", noMz},
        {"signature offset past the end", offsetPastEnd},
        {"signature offset near 4 GiB", hugeOffset},
        {"signature offset inside the DOS header", offsetInsideDosHeader},
        {"an ELF library", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(120, '\0')},
    };
    for (const auto &c : cases)
        EXPECT_EQ(MachineOf(c.bytes), 0u) << c.name;
}

TEST_F(ImageFile, MissingFileOrFolderIsNoImage)
{
    EXPECT_EQ(ReadImageMachine(path_.c_str()), 0u);
    EXPECT_EQ(ReadImageMachine(testing::TempDir().c_str()), 0u);
    EXPECT_EQ(IsOtherMachineImage(path_.c_str()), 0);
}

/* The native build is a 64-bit host: an i386 image is the other type, an
 * AMD64 one and anything unknown are not. */
TEST_F(ImageFile, OtherMachineIsTheOtherOfTheTwo)
{
    ASSERT_EQ(HostMachine, (unsigned)ImageMachineAmd64);
    MachineOf(PeHeader(ImageMachineI386));
    EXPECT_EQ(IsOtherMachineImage(path_.c_str()), 1);
    MachineOf(PeHeader(ImageMachineAmd64));
    EXPECT_EQ(IsOtherMachineImage(path_.c_str()), 0);
    MachineOf(PeHeader(0xAA64));
    EXPECT_EQ(IsOtherMachineImage(path_.c_str()), 0);
}
