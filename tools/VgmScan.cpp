/*
 * Steps from command to command, each length coming from the shared table or a data block's own
 * header, until the end command or the first fault. Every failure goes through failed(), which
 * keeps the data start found so far.
 */
#include "tools/VgmScan.h"

#include "vgm/CommandTable.h"
#include "vgm/VgmHeader.h"

namespace chipcrush::tools {

namespace {

VgmScan failed(VgmScan scan, std::string why)
{
    scan.ok = false;
    scan.error = std::move(why);
    return scan;
}

}  // namespace

VgmScan scanVgm(std::span<const std::uint8_t> file, const std::function<void(std::size_t)>& onCommand)
{
    VgmScan scan;
    if (file.size() < vgm::kMinHeaderSize)
        return failed(scan, "header shorter than 0x38 bytes");
    scan.dataStart = std::size_t{vgm::readLe32(file, vgm::kDataOffsetField)} + vgm::kDataOffsetField;
    if (scan.dataStart >= file.size())
        return failed(scan, "data start at or past the end of the file");

    std::size_t pos = scan.dataStart;
    while (pos < file.size()) {
        const std::size_t at = pos;
        // Called before the checks below, so the command that makes the scan fail is reported too.
        if (onCommand)
            onCommand(at);
        if (file[at] == vgm::kEndCommand) {
            scan.endCommand = at;
            scan.ok = true;
            return scan;
        }
        const bool dataBlock = file[at] == vgm::kDataBlockCommand;
        const std::uint64_t length = vgm::commandLength(file.subspan(at));
        // The stream is not empty here, so 0 means a data block with fewer than its 7 header
        // bytes.
        if (length == 0)
            return failed(scan, "data block header cut short at " + std::to_string(at));
        if (dataBlock && file[at + 1] != vgm::kDataBlockMarker)
            return failed(scan, "0x67 without its 0x66 marker at " + std::to_string(at));
        // Comparing with the remainder avoids adding a large claimed size to the position.
        if (length > file.size() - at)
            return failed(scan, (dataBlock ? "data block past the end at " : "operands past the end at ") +
                                    std::to_string(at));
        pos += static_cast<std::size_t>(length);
    }
    return failed(scan, "no end command");
}

}  // namespace chipcrush::tools
