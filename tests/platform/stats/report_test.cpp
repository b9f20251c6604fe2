// The monitoring reports built from fixed inventories, checked on their JSON.

#include <gtest/gtest.h>

#include <sstream>

#include "foundation/custom_error.h"
#include "platform/stats/report.h"

namespace zel::platform::stats {
namespace {

using inventory::HardwareDynamicInfo;
using inventory::HardwareList;
using inventory::MemoryInfo;

// 2024-05-17 09:03:21 UTC
const TimePoint kNow = TimePoint(std::chrono::seconds(1715936601));

// Size is in bytes, while the static report prints total_size as text in whole mebibytes, rounded
// down. The publisher ends up in the report's label and the software name in package_name.
inventory::SoftwareInfo Package(std::string name, std::string version, std::string maintainer,
                                int64_t size) {
  inventory::SoftwareInfo s;
  s.Basic.SoftwareName = std::move(name);
  s.Basic.SoftwareVersion = std::move(version);
  s.Basic.Publisher = std::move(maintainer);
  s.Executable.Size = size;
  return s;
}

// In each RAM and ROM pair the total comes first and the free amount second. The static report
// uses only the totals, so 1200 and 250 must not appear in its text. ROM and Components are filled
// in the reverse of the order expected in the output, which shows that their keys come out sorted
// by byte value: "NET_lo" before "cpu".
HardwareList SampleHardware() {
  HardwareList hw;
  hw.CpuModel = "Test CPU";
  hw.RAM = {7849, 1200};
  hw.ROM["/dev/sda1"] = {1000, 250};
  hw.ROM["/dev/loop0"] = {0, 0};
  hw.Components = {{"cpu", "0"}, {"NET_lo", ""}};
  inventory::UsbDevice hid;
  hid.Name = "Receiver";
  // The device path is reported as product_name, not as a path of its own.
  hid.Path = "/dev/hidraw0";
  hid.VendorId = "046D";
  hid.ProductId = "C52B";
  hid.SerialNumber = "S1";
  hw.HidDevices.push_back(hid);
  inventory::UsbDevice usb_serial;  // not reported
  usb_serial.Name = "/dev/ttyUSB0";
  usb_serial.VendorId = "1a86";
  hw.UsbComDevices.push_back(usb_serial);
  inventory::ComDevice com;
  com.Name = "/dev/ttyS0";
  com.VendorId = "1a86";
  com.ProductId = "7523";
  com.ManufacturerName = "QinHeng";
  hw.ComDevices.push_back(com);
  return hw;
}

TEST(ReportTime, UtcWithPaddedFields) {
  EXPECT_EQ(getCurrentTime(kNow), "2024-05-17 09:03:21");
  // The 59 seconds after midnight on 1 January 2000 make month, day, hour and minute single
  // digits, so missing zero padding would show.
  EXPECT_EQ(getCurrentTime(TimePoint(std::chrono::seconds(946684800 + 59))), "2000-01-01 00:00:59");
}

TEST(ReportIds, HexTextWithinSigned32Bits) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Text that is not entirely a hex number gives 0, as do an empty string, a trailing blank and a
  // 0x prefix. A minus sign is accepted, so "-10" is -16. 7FFFFFFF is the largest value kept;
  // 80000000 is one above it and becomes 0 instead of wrapping to a negative number.
  const Case kCases[] = {{"1a86", 6790}, {"7523", 29987}, {"046D", 1133}, {"", 0},     {"xyz", 0},
                         {"7FFFFFFF", 2147483647},          {"80000000", 0},           {"0x10", 0},
                         {"-10", -16},   {"12 ", 0}};
  for (const auto& c : kCases) EXPECT_EQ(ParseHexId(c.text), c.value) << c.text;
}

TEST(StaticReport, FullJson) {
  // The sizes sit on both sides of the rounding: 1048575 is one byte short of a mebibyte and gives
  // "0", and 5242880 is exactly 5 * 1048576 and gives "5".
  StaticInputs in{inventory::OsInfo{"Linux", "\"Debian\"", "\"12\"", "Linux version 6\n", "x64"},
                  SampleHardware(),
                  AppListFrom({Package("bash", "5.2", "Doko <d@x>", 1048575),
                               Package("big", "1", "M", 5242880)})};
  auto text = EncodeReport(BuildStaticReport("AU1", "APP1", in, kNow));
  ASSERT_TRUE(text);
  // These two entries come from the builder, not from the package list, and stand ahead of the
  // collected packages.
  const std::string fixed =
      R"({"total_size":"0","last_time_used":"unknown","first_install_time":"unknown","label":"ZO Zavir",)"
      R"("package_name":"agent","version_name":"1.0.0","version_code":0,"last_update_time":"unknown"},)"
      R"({"total_size":"0","last_time_used":"unknown","first_install_time":"unknown","label":"Tellura 6",)"
      R"("package_name":"client","version_name":"1.2.3","version_code":0,"last_update_time":"unknown"})";
  // The whole text is compared, so a renamed, added or reordered key fails here. The first builder
  // argument appears twice, as the serial number and as auid; the second is appuid. Ids are
  // converted from hex, for example C52B to 50475, and HID devices precede COM devices.
  EXPECT_EQ(*text,
            R"({"request_ids":{"X-Ravo-Monitoring-KktSerialNumber":"AU1","X-Ravo-Monitoring-DeviceName":"",)"
            R"("X-Ravo-Monitoring-KktInn":"","X-Ravo-Monitoring-KktRegistrationNumber":"",)"
            R"("X-Ravo-Monitoring-FnInfo":{"serial_number":"","validity_date":"","fiscal_document_number":0,)"
            R"("fiscal_document_count":0,"free_memory":0},)"
            R"("X-Ravo-Monitoring-DeviceInfo":{"owner":"","model":"","manufacturer":""},)"
            R"("appuid":"APP1","auid":"AU1"},"request_time":"2024-05-17 09:03:21",)"
            R"("request_data":{"os_type":"Linux","os_name":"\"Debian\"","os_version":"\"12\"",)"
            R"("os_build_number":"Linux version 6\n","os_arch":"x64","cpu_info":{"model_name":"Test CPU"},)"
            R"("total_ram_memory_in_mb":7849,"rom":{"/dev/loop0":0,"/dev/sda1":1000},)"
            R"("hwkv":{"NET_lo":"","cpu":"0"},"list_usb_device_info":[)"
            R"({"device_name":"Receiver","serial_number":"S1","product_id":50475,"vendor_id":1133,)"
            R"("product_name":"/dev/hidraw0","manufacturer_name":"","version":""},)"
            R"({"device_name":"/dev/ttyS0","serial_number":"","product_id":29987,"vendor_id":6790,)"
            R"("product_name":"","manufacturer_name":"QinHeng","version":""}],"list_apps_info":[)" +
                fixed +
                R"(,{"total_size":"0","last_time_used":"unknown","first_install_time":"unknown","label":"Doko <d@x>",)"
                R"("package_name":"bash","version_name":"5.2","version_code":0,"last_update_time":"unknown"},)"
                R"({"total_size":"5","last_time_used":"unknown","first_install_time":"unknown","label":"M",)"
                R"("package_name":"big","version_name":"1","version_code":0,"last_update_time":"unknown"}]}})");
}

// Each input carries its own value or error, so one failed collector must not stop the report or
// disturb the parts built from the others.
TEST(StaticReport, FailingCollectorsLeaveTheirPartOut) {
  auto cause = ErrStatistics.Extend(Error("no suitable package manager found")).AsError();
  {
    // With the hardware failed, scalar fields stay with 0 or an empty string, but the maps and the
    // device list lose their keys altogether. The package list here is empty yet successful.
    StaticInputs in{inventory::OsInfo{"Linux", "N", "V", "B", "x64"}, std::unexpected(Error("hw failed")),
                    AppListFrom({})};
    auto j = Json::parse(*EncodeReport(BuildStaticReport("A", "B", in, kNow)));
    const auto& d = j["request_data"];
    EXPECT_EQ(d["os_name"], "N");
    EXPECT_EQ(d["total_ram_memory_in_mb"], 0);
    EXPECT_EQ(d["cpu_info"]["model_name"], "");
    EXPECT_FALSE(d.contains("rom"));
    EXPECT_FALSE(d.contains("hwkv"));
    EXPECT_FALSE(d.contains("list_usb_device_info"));
    ASSERT_EQ(d["list_apps_info"].size(), 2u);  // the fixed entries, even with no package
    EXPECT_EQ(d["list_apps_info"][0]["package_name"], "agent");
    EXPECT_EQ(d["list_apps_info"][1]["package_name"], "client");
  }
  {
    StaticInputs in{std::unexpected(cause), SampleHardware(), std::unexpected(cause)};
    auto j = Json::parse(*EncodeReport(BuildStaticReport("A", "B", in, kNow)));
    const auto& d = j["request_data"];
    // A failed package list drops the key together with the fixed entries, unlike the empty list
    // above, which still yields two.
    EXPECT_FALSE(d.contains("list_apps_info"));
    // A failed OS collector keeps its five keys and leaves them empty.
    for (const char* k : {"os_type", "os_name", "os_version", "os_build_number", "os_arch"})
      EXPECT_EQ(d[k], "") << k;
    EXPECT_EQ(d["total_ram_memory_in_mb"], 7849);
  }
}

TEST(DynamicReport, PercentagesAndNetwork) {
  HardwareDynamicInfo hw;
  hw.UptimeInSeconds = 3600;
  hw.CpuLoad = 12;
  // 333 free of 1000 is 33.3 percent, reported as the whole number 33.
  hw.RAM = {1000, 333};
  hw.ROM["/dev/sda1"] = {1000, 250};
  // A zero total has no percentage, so this entry must be missing from the result, although the
  // static report does list such a device with 0.
  hw.ROM["/dev/zero-size"] = {0, 0};
  inventory::NetDevice lo;
  lo.TypeConnection = "lo";
  inventory::IPConfig ip;
  ip.IP = "127.0.0.1";
  ip.Mask = "255.0.0.0";
  // The first DNS address becomes primary and the second secondary.
  ip.Dns = {"10.0.0.53", ""};
  lo.IPConfig.push_back(ip);
  lo.TrafficInfo = {5, 1};
  // A device without addresses is still listed; its ip_address is null rather than an empty array,
  // and its counters are 0.
  inventory::NetDevice bare;
  bare.TypeConnection = "wwan0";
  hw.NetDevices = {lo, bare};

  auto text = EncodeReport(BuildDynamicReport("AU1", "APP1", hw, kNow));
  ASSERT_TRUE(text);
  // Parsing into the sorting JSON type makes the dump below alphabetical whatever order the
  // encoder wrote, so that comparison covers values only and the searches in the raw text cover
  // the order.
  auto j = nlohmann::json::parse(*text);  // sorted keys
  EXPECT_EQ(j["request_ids"]["X-Ravo-Monitoring-KktSerialNumber"], j["request_ids"]["auid"]);
  EXPECT_EQ(j["request_data"].dump(),
            R"({"cpu_load":12,"free_ram_in_percent":33,"free_space_storage_in_percent":{"/dev/sda1":25},)"
            R"("network_info":[{"ip_address":[{"dns":{"primary":"10.0.0.53","secondary":""},"gateway":"",)"
            R"("ip_address":"127.0.0.1","is_dhcp":false,"netmask":"255.0.0.0"}],"mac":"",)"
            R"("traffic_info":{"rx":5,"tx":1},"type_connection":"lo"},)"
            R"({"ip_address":null,"mac":"","traffic_info":{"rx":0,"tx":0},"type_connection":"wwan0"}],)"
            R"("uptime_in_seconds":3600})");
  // Key order of the text itself follows the declaration.
  EXPECT_NE(text->find(R"("request_data":{"uptime_in_seconds":3600,"cpu_load":12,"free_ram_in_percent":33,)"),
            std::string::npos);
  EXPECT_NE(text->find(R"({"type_connection":"lo","ip_address":[{"ip_address":"127.0.0.1","netmask":"255.0.0.0",)"
                       R"("dns":{"primary":"10.0.0.53","secondary":""},"gateway":"","is_dhcp":false}],"mac":"",)"),
            std::string::npos);
}

TEST(DynamicReport, NoMemoryNoStorageNoNetwork) {
  // With a total of 0 the free memory percentage must be 0 instead of a division by zero. The
  // empty storage map stays as an empty object, while an empty device list removes network_info.
  HardwareDynamicInfo hw;  // total memory reads as 0
  auto j = Json::parse(*EncodeReport(BuildDynamicReport("", "", hw, kNow)));
  const auto& d = j["request_data"];
  EXPECT_EQ(d["free_ram_in_percent"], 0);
  EXPECT_EQ(d["free_space_storage_in_percent"], Json::object());
  EXPECT_FALSE(d.contains("network_info"));
  EXPECT_EQ(j["request_ids"]["auid"], "");
}

// A value whose encoder fails, to see the error the builders return then.
struct Unencodable {};

}  // namespace
}  // namespace zel::platform::stats

namespace zel::record {
// A specialization has to be declared in a namespace enclosing its template, hence the test
// namespace is closed and reopened around it. It must also precede the first EncodeReport call on
// this type.
template <>
struct Codec<platform::stats::Unencodable> {
  static void ToJson(const platform::stats::Unencodable&, Json&) {
    // EncodeReport has to catch this exception and return it as an error; the message reappears
    // after "extends:" in the expected text.
    throw std::runtime_error("json: unsupported value: NaN");
  }
};
}  // namespace zel::record

namespace zel::platform::stats {
namespace {

TEST(ReportEncoding, FailureIsError1004WithTheEncoderMessage) {
  auto text = EncodeReport(Unencodable{});
  ASSERT_FALSE(text);
  // Stops the test before the code is read through a null pointer.
  ASSERT_TRUE(text.error().GetCoded());
  EXPECT_EQ(text.error().GetCoded()->code, 1004);
  EXPECT_EQ(text.error().Text(),
            "error 1004: Некорректная структура данных, ошибка десериализации: [extends: json: "
            "unsupported value: NaN]");
}

TEST(ReportEncoding, InvalidUtf8IsReplacedNotFatal) {
  // The byte 0xFF never occurs in valid UTF-8, so a strict encoder would reject this name.
  StaticInputs in{inventory::OsInfo{"Linux", "bad \xff name", "", "", ""}, HardwareList{}, AppListFrom({})};
  auto text = EncodeReport(BuildStaticReport("", "", in, kNow));
  ASSERT_TRUE(text);
  // The single bad byte becomes U+FFFD, three bytes in UTF-8, and the text around it is kept.
  EXPECT_NE(text->find("bad \xEF\xBF\xBD name"), std::string::npos);
}

TEST(PrintReport, UnknownKindIsRefused) {
  std::ostringstream out;
  // Refusal means a nonzero result and nothing written to the stream.
  EXPECT_NE(PrintReport("weekly", out), 0);
  EXPECT_EQ(out.str(), "");
}

// Reads the live machine, so only facts expected of any host running the test are checked, not
// exact values.
TEST(PrintReport, DynamicReportOfThisMachine) {
  std::ostringstream out;
  ASSERT_EQ(PrintReport("dynamic", out), 0);
  // Parsing the whole stream also proves that nothing but the JSON document was printed.
  auto j = Json::parse(out.str());
  EXPECT_EQ(j["request_ids"]["auid"], "");
  EXPECT_EQ(j["request_ids"]["appuid"], "");
  EXPECT_GT(j["request_data"]["uptime_in_seconds"].get<uint64_t>(), 0u);
  // The key is left out when there are no devices, so this needs at least one network interface on
  // the host.
  EXPECT_TRUE(j["request_data"].contains("network_info"));
}

}  // namespace
}  // namespace zel::platform::stats
