// Reading 1,000 generated key documents through KeyReader, beside the floor of the raw work:
// libxml2 alone building the tree of the same XML texts, and splitting the same additional
// texts into their name=value lines.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <vector>

#include "key/key_reader.h"
#include "tests/generators.h"

namespace {

using velmora::key::KeyReader;

// Builds each set of documents once before timing, then walks the whole set in every iteration.
// The reader and its floor take their texts from the same builder function, so they see identical
// input. Rates count documents, not bytes: 3 iterations report 3,000 items.
constexpr int kDocuments = 1000;

std::vector<std::string> xmlDocuments() {
    std::vector<std::string> texts;
    for (int i = 0; i < kDocuments; ++i) {
        velmora::testing::XmlKeySpec fields;
        // The offset keeps every number at eight digits and distinct, from TNL.10000000 to
        // TNL.10000999, so the documents have the same length.
        fields.number = "TNL." + std::to_string(10000000 + i);
        fields.updateDate = "2027-03-31";
        fields.extra =
            "  <max-domains type=\"integer\">unlimited</max-domains>\n"
            "  <!-- mail limit -->\n  <max-mailboxes type=\"integer\">30</max-mailboxes>\n"
            "  <signature type=\"binary\" "
            "encoding=\"base64\">c2lnbmVkIGJ5IHRoZSBpc3N1ZXI=</signature>\n";
        texts.push_back(velmora::testing::xmlKeyText(fields));
    }
    return texts;
}

std::vector<std::string> additionalDocuments() {
    std::vector<std::string> texts;
    for (int i = 0; i < kDocuments; ++i) {
        texts.push_back(
            "-----BEGIN TARNEL ADDITIONAL KEY-----\n"
            "key_number='TNL." +
            std::to_string(10000000 + i) +
            ".0001'\n"
            "name='tarnel8-gameserver'\nlim_date=20301231\n"
            "license_update_date=20270115\nupdate_password='pw'\nmax_slots=64\n"
            "-----END TARNEL ADDITIONAL KEY-----\n");
    }
    return texts;
}

// One reader serves all documents and iterations, so its construction stays outside the
// measurement.
void readAll(benchmark::State& state, const std::vector<std::string>& texts) {
    const KeyReader reader;
    for (auto _ : state) {
        for (const std::string& text : texts)
            benchmark::DoNotOptimize(reader.fromString(text, "k"));
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

void BM_ReadXmlKeys(benchmark::State& state) { readAll(state, xmlDocuments()); }

void BM_Floor_Libxml2Trees(benchmark::State& state) {
    const auto texts = xmlDocuments();
    for (auto _ : state) {
        for (const std::string& text : texts) {
            // XML_PARSE_NOBLANKS leaves out ignorable whitespace nodes, such as the indentation
            // between elements, so the tree is smaller than the text suggests.
            xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "memory",
                                          nullptr, XML_PARSE_NOBLANKS | XML_PARSE_NONET);
            benchmark::DoNotOptimize(doc);
            xmlFreeDoc(doc);
        }
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

void BM_ReadAdditionalKeys(benchmark::State& state) { readAll(state, additionalDocuments()); }

void BM_Floor_SplitAdditionalLines(benchmark::State& state) {
    const auto texts = additionalDocuments();
    for (auto _ : state) {
        for (const std::string& text : texts) {
            std::vector<std::pair<std::string, std::string>> pairs;
            // Starts after the first newline, which skips the BEGIN line.
            for (std::size_t line = text.find('\n') + 1; line < text.size();) {
                const std::size_t end = text.find('\n', line);
                const std::size_t eq = text.find('=', line);
                // The search for '=' is not bounded by the line, so a hit past its end, or npos,
                // means the line has none; the END line is dropped this way. For "max_slots=64",
                // eq is line + 9 and end is line + 12, giving "max_slots" and "64". Quotes around
                // a value are kept.
                if (eq < end)
                    pairs.emplace_back(text.substr(line, eq - line),
                                       text.substr(eq + 1, end - eq - 1));
                // Relies on each text ending in a newline: the last step then lands exactly on
                // text.size() and stops the loop.
                line = end + 1;
            }
            benchmark::DoNotOptimize(pairs);
        }
    }
    state.SetItemsProcessed(state.iterations() * kDocuments);
}

BENCHMARK(BM_ReadXmlKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_Libxml2Trees)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAdditionalKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor_SplitAdditionalLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
