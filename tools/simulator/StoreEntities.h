// Bulk stores of a module: store slots (command 4: open, read, write, close
// by handle) and factory data (command 0x5E: chunked runs closed by an end
// request that carries the total). With the module's state= file both keep
// their contents between runs: read at the first request, rewritten
// (atomically) after every completed write.
#pragma once

#include <array>
#include <map>
#include <string>
#include <utility>

#include "Entity.h"

namespace sim {

class StoreSlotEntity : public Entity {
  public:
    static constexpr uint8_t kCommand = 4;
    static constexpr uint8_t kStores = 2;

    void handle(Context& c, const Packet& in) override;
    uint8_t quantity() const override { return kStores; }

    // Every slot with contents, by (store, slot).
    const std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>>& slots() const {
        return data_;
    }
    void setSlot(uint8_t store, uint8_t slot, std::vector<uint8_t> bytes) {
        data_[{store, slot}] = std::move(bytes);
    }
    bool stateLoaded = false;  // the module's state file has been read

  private:
    struct Open {
        uint8_t store, slot;
        bool write;
        size_t pos;
    };
    std::vector<uint8_t>& slot(uint8_t store, uint8_t slot) { return data_[{store, slot}]; }
    std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> data_;
    std::map<uint8_t, Open> open_;  // by handle
    uint8_t nextHandle_ = 1;
};

class FactoryDataEntity : public Entity {
  public:
    static constexpr uint8_t kCommand = 0x5E;
    static constexpr size_t kIndexes = 16;
    static constexpr size_t kMaxBytes = 256;

    void handle(Context& c, const Packet& in) override;

    const std::array<std::vector<uint8_t>, kIndexes>& data() const { return data_; }
    void setData(size_t index, std::vector<uint8_t> bytes) { data_[index] = std::move(bytes); }

  private:
    std::array<std::vector<uint8_t>, kIndexes> data_;
    int index_ = -1;  // index of the transfer under way
    bool writing_ = false;
    size_t pos_ = 0;                 // bytes handed out so far (read)
    std::vector<uint8_t> incoming_;  // bytes received so far (write)
};

// Reads the module's state file into its store entities once (a missing
// file is an empty store); writes them back after a change.
void loadStoreState(Module& module);
void saveStoreState(Module& module, EventLog& log);

}  // namespace sim
