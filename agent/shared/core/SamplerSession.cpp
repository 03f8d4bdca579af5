#include "core/SamplerSession.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/SessionLock.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"

namespace mervolant {

std::atomic<std::int32_t> gTelemetryLiveObjects{0};
std::atomic<std::int32_t> gTelemetryLiveArrays{0};
std::atomic<std::int32_t> gTelemetryFreedObjects{0};
std::atomic<std::int32_t> gTelemetryAllocations{0};

namespace {

// A string of the stream as an owned text ("" after a failure).
std::string readText(DataReader* reader) {
  char* text = reader->readString();
  std::string copy = text != nullptr ? std::string(text) : std::string();
  std::free(text);
  return copy;
}

void writeText(DataWriter* writer, const std::string& text) {
  writer->writeString(text.data(), static_cast<int>(text.size()));
}

void writeColumns(DataWriter* writer, const std::vector<TelemetryColumn>* columns) {
  if (columns == nullptr) {
    writer->writeInt(0);
    return;
  }
  writer->writeInt(static_cast<std::int32_t>(columns->size()));
  for (const TelemetryColumn& column : *columns) {
    writer->writeInt(column.id);
    writeText(writer, column.name);
    writer->writeLong(column.value);
  }
}

// A count read from a stream: a negative count of a damaged section is none.
// The most series a section may claim beyond its columns.
constexpr std::size_t kMaxReadSeries = 65535;

std::size_t readCount(std::int64_t count) { return count > 0 ? static_cast<std::size_t>(count) : 0; }

void readColumns(DataReader* reader, std::vector<TelemetryColumn>* columns) {
  std::size_t count = readCount(reader->readInt());
  for (std::size_t i = 0; i < count && !reader->isFailed(); ++i) {
    TelemetryColumn column;
    column.id = reader->readInt();
    column.name = readText(reader);
    column.value = reader->readLong();
    columns->push_back(std::move(column));
  }
}

// Appends to each series its value from `values`, or `pad` past the values given.
template <typename T>
void appendColumnValues(std::vector<std::vector<T>>& series, const std::int64_t* values, int count, T pad) {
  for (std::size_t i = 0; i < series.size(); ++i) {
    bool given = values != nullptr && static_cast<std::int64_t>(i) < count;
    series[i].push_back(given ? static_cast<T>(values[i]) : pad);
  }
}

} // namespace

void TelemetryDescription::write(DataWriter* writer) const {
  writer->writeBoolean(hasName);
  if (hasName) writeText(writer, name);
  writer->writeInt(value);
  writer->writeBoolean(hasText);
  if (hasText) writeText(writer, text);
}

void TelemetryDescription::read(DataReader* reader) {
  hasName = reader->readBoolean();
  name = hasName ? readText(reader) : std::string();
  value = reader->readInt();
  hasText = reader->readBoolean();
  text = hasText ? readText(reader) : std::string();
}

SamplerSession::SamplerSession(ProfilingSession* session) : ProfilingSessionPart(session) {}

SamplerSession::~SamplerSession() = default;

void SamplerSession::write(DataWriter* writer, bool withColumnLists) const {
  for (const std::vector<TelemetryColumn>& columns : _columns) {
    writeColumns(writer, withColumnLists ? &columns : nullptr);
  }
  writer->writeLong(_columnStamp);
  std::size_t rows = rowCount();
  writer->writeInt(static_cast<std::int32_t>(rows));
  writer->writeInt(static_cast<std::int32_t>(_series1.size()));
  writer->writeInt(static_cast<std::int32_t>(_series2.size()));
  writer->writeInt(static_cast<std::int32_t>(_series3.size()));
  for (std::size_t row = 0; row < rows; ++row) {
    writer->writeLong(static_cast<std::int64_t>(_fixed[SERIES_TIME][row]) * 10000);
    for (int s = 1; s < FIXED_SERIES_COUNT; ++s) writer->writeInt(_fixed[s][row]);
    for (const auto& series : _series1) writer->writeInt(row < series.size() ? series[row] : 0);
    for (const auto& series : _series2) writer->writeLong(row < series.size() ? series[row] : kNoTelemetryValue);
    for (const auto& series : _series3) writer->writeLong(row < series.size() ? series[row] : kNoTelemetryValue);
  }
  writeBookmarkItems(writer);
  writer->writeInt(static_cast<std::int32_t>(_updates.size()));
  for (const TelemetryDescription& update : _updates) update.write(writer);
}

void SamplerSession::writeBookmarks(DataWriter* writer, bool clear) {
  writeBookmarkItems(writer);
  if (clear) _bookmarks.clear();
}

void SamplerSession::writeBookmarkItems(DataWriter* writer) const {
  writer->writeInt(static_cast<std::int32_t>(_bookmarks.size()));
  for (const TelemetryBookmark& bookmark : _bookmarks) {
    writer->writeLong(bookmark.time);
    writeText(writer, bookmark.text);
  }
}

void SamplerSession::read(DataReader* reader, std::int32_t version) {
  if (version >= 14) readColumns(reader, &_columns[0]);
  if (version >= 42) {
    readColumns(reader, &_columns[1]);
    readColumns(reader, &_columns[2]);
  }
  if (version >= 57) _columnStamp = reader->readLong();
  std::size_t rows = readCount(version >= 9 ? reader->readInt() : (reader->readShort() & 0xFFFF));
  // One series per column: a count beyond both the columns read and any
  // column list the Java half registers is damage (it would otherwise make
  // the reader allocate what the file says).
  auto readSeriesCount = [reader](const std::vector<TelemetryColumn>& columns) {
    std::size_t count = readCount(reader->readInt());
    if (count <= columns.size() || count <= kMaxReadSeries) return count;
    reader->setFailed();
    return std::size_t{0};
  };
  if (version >= 14) _series1.resize(readSeriesCount(_columns[0]));
  if (version >= 42) {
    _series2.resize(readSeriesCount(_columns[1]));
    _series3.resize(readSeriesCount(_columns[2]));
  }
  for (std::size_t row = 0; row < rows && !reader->isFailed(); ++row) {
    _fixed[SERIES_TIME].push_back(static_cast<std::int32_t>(reader->readLong() / 10000));
    for (int s = 1; s <= SERIES_MEMORY2_KB; ++s) _fixed[s].push_back(reader->readInt());
    if (version >= 14) {
      for (int s = SERIES_RUNNABLE; s < FIXED_SERIES_COUNT; ++s) _fixed[s].push_back(reader->readInt());
    } else {
      _fixed[SERIES_BLOCKED].push_back(0);
      _fixed[SERIES_NET_IO].push_back(0);
      _fixed[SERIES_ALLOCATED].push_back(0);
      _fixed[SERIES_WAITING].push_back(reader->readInt());
      _fixed[SERIES_RUNNABLE].push_back(reader->readInt());
      _fixed[SERIES_FREED].push_back(reader->readInt());
      reader->readInt();
    }
    for (auto& series : _series1) series.push_back(reader->readInt());
    for (auto& series : _series2) series.push_back(reader->readLong());
    for (auto& series : _series3) series.push_back(reader->readLong());
  }
  if (version >= 9) {
    std::size_t count = readCount(reader->readInt());
    for (std::size_t i = 0; i < count && !reader->isFailed(); ++i) {
      TelemetryBookmark bookmark;
      bookmark.time = reader->readLong();
      bookmark.text = readText(reader);
      _bookmarks.push_back(std::move(bookmark));
    }
  }
  if (version >= 43) {
    std::size_t count = readCount(reader->readInt());
    for (std::size_t i = 0; i < count && !reader->isFailed(); ++i) {
      TelemetryDescription update;
      update.read(reader);
      _updates.push_back(std::move(update));
    }
  }
}

void SamplerSession::writeAndClear(DataWriter* writer, JNIEnv* env) {
  writeThroughMemory(writer, env, [&](DataWriter& reply) {
    SessionLock lock(_session, THREAD_LOCK, env);
    write(&reply, !_descriptionsSent);
    _descriptionsSent = true;
    clearSeries();
    _bookmarks.clear();
    _updates.clear();
  });
}

void SamplerSession::appendRow(const TelemetryRowInput& row) {
  const std::int32_t fixed[FIXED_SERIES_COUNT] = {
      static_cast<std::int32_t>(row.nowMicros / 10000),
      row.unfilteredClasses,
      row.filteredClasses,
      row.liveObjects,
      row.liveArrays,
      static_cast<std::int32_t>(row.memory1 / 1024),
      static_cast<std::int32_t>(row.memory2 / 1024),
      row.stateCounts[0],
      row.stateCounts[1],
      row.stateCounts[2],
      row.stateCounts[3],
      row.freed,
      row.allocated,
  };
  for (int s = 0; s < FIXED_SERIES_COUNT; ++s) _fixed[s].push_back(fixed[s]);
  appendColumnValues<std::int32_t>(_series1, row.values1, row.count1, 0);
  appendColumnValues<std::int64_t>(_series2, row.values2, row.count2, kNoTelemetryValue);
  appendColumnValues<std::int64_t>(_series3, row.values3, row.count3, kNoTelemetryValue);
}

void SamplerSession::addUpdate(TelemetryDescription update) {
  if (!update.hasName) return;
  _updates.erase(std::remove_if(_updates.begin(), _updates.end(),
                                [&](const TelemetryDescription& d) { return d.hasName && d.name == update.name; }),
                 _updates.end());
  _updates.push_back(std::move(update));
}

void SamplerSession::initDescriptions(std::vector<TelemetryColumn> columns, std::int32_t kind) {
  std::size_t rows = rowCount();
  std::size_t count = columns.size();
  if (kind == kColumnKindList2 || kind == kColumnKindList3) {
    int list = kind == kColumnKindList2 ? 1 : 2;
    _columns[list] = std::move(columns);
    auto& series = list == 1 ? _series2 : _series3;
    series.assign(count, std::vector<std::int64_t>(rows, kNoTelemetryValue));
  } else {
    _columns[0] = std::move(columns);
    _series1.assign(count, std::vector<std::int32_t>(rows, 0));
  }
  _descriptionsSent = false;
}

void SamplerSession::clearSeries() {
  for (auto& series : _fixed) series.clear();
  for (auto& series : _series1) series.clear();
  for (auto& series : _series2) series.clear();
  for (auto& series : _series3) series.clear();
}

void SamplerSession::resetData() {
  clearSeries();
  _descriptionsSent = false;
}

void SamplerSession::addBookmark(std::int64_t timeMicros, const char* text) {
  _bookmarks.push_back(TelemetryBookmark{timeMicros, text != nullptr ? std::string(text) : std::string()});
}

SamplingSchedule samplingScheduleFor(std::int64_t callNumber, bool testDeadTree) {
  SamplingSchedule schedule;
  schedule.tuneOverhead = callNumber == 30 || callNumber == 120 || (callNumber > 0 && callNumber % 300 == 0);
  schedule.foldDeadThreads = testDeadTree || (callNumber > 0 && callNumber % 3600 == 0);
  return schedule;
}

std::int32_t effectiveSamplingInterval(std::int32_t intervalMs) { return intervalMs > 0 ? intervalMs : 1; }

std::int32_t ticksPer200Ms(std::int32_t intervalMs) {
  return std::max<std::int32_t>(1, 200 / effectiveSamplingInterval(intervalMs));
}

} // namespace mervolant
