// Single-document import of a 150,000-word DOCX (headings, emphasis, lists, links, pictures):
// the conversion to a Markdown body plus storing the pictures, against `pandoc -f docx -t
// markdown` on the same file. The file is made once by pandoc and kept in the output folder.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_timing.hpp"
#include "vantrel/doc_import/single_import.hpp"

namespace fs = std::filesystem;
using namespace vantrel;

namespace {

// Binary mode keeps the DOCX bytes exactly as they are on disk. A file that cannot be opened gives
// an empty string, not an error.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A deterministic book in Markdown: 60 chapters, paragraphs of varied words with emphasis, a list
// and a link now and then, and a picture every few chapters.
void write_book(const fs::path& md, const fs::path& png, std::size_t words) {
    static const char* vocab[] = {"the", "night", "river", "silver", "she", "walked", "toward", "a", "quiet",
                                  "house", "where", "lanterns", "burned", "and", "nobody", "spoke", "of", "winter",
                                  "letters", "old", "gate", "remembered", "his", "name", "under", "rain"};
    const std::string png_b64 =
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";
    // The base64 text is decoded by a Python one-liner. The target path goes in as an argument in
    // single quotes, so spaces in it survive the shell.
    std::string cmd = "python3 -c \"import base64,sys; open(sys.argv[1],'wb').write(base64.b64decode('" + png_b64 +
                      "'))\" '" + png.string() + "'";
    if (std::system(cmd.c_str()) != 0) std::exit(1);
    std::ofstream out(md);
    std::size_t n = 0, chapter = 0;
    // A fixed seed gives the same book on each run. Unsigned arithmetic wraps at 32 bits, and the
    // shift and mask keep 15 upper bits, which vary better than the low ones. From 7 the first
    // draw is 19564, so the first paragraph gets 40 + 19564 % 80 = 84 words.
    unsigned seed = 7;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    while (n < words) {
        out << "# Chapter " << ++chapter << "\n\n";
        // The link holds only the file name, so pandoc must run in the folder that has the
        // picture.
        if (chapter % 5 == 0) out << "![figure](" << png.filename().string() << ")\n\n";
        // The word target is tested between paragraphs, not inside one, so the book can run up to
        // 118 words over it. List items are not counted.
        for (int p = 0; p < 40 && n < words; ++p) {
            std::size_t len = 40 + next() % 80;
            for (std::size_t w = 0; w < len; ++w, ++n) {
                const char* word = vocab[next() % (sizeof vocab / sizeof *vocab)];
                // A second draw picks the markup: about 3 words in 50 become italic, bold or a
                // link.
                unsigned r = next() % 50;
                if (r == 0) out << "*" << word << "*";
                else if (r == 1) out << "**" << word << "**";
                else if (r == 2) out << "[" << word << "](https://example.org/" << word << ")";
                else out << word;
                out << (w + 1 < len ? " " : ".\n\n");
            }
            // In a full chapter this follows paragraphs 13, 26 and 39.
            if (p % 13 == 12) out << "- one item\n- another item\n- a third\n\n";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path out_dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "import-doc";
    fs::create_directories(out_dir);
    const fs::path md = out_dir / "book.md", docx = out_dir / "book.docx", png = out_dir / "figure.png";
    const std::size_t words = 150000;
    // An existing book.docx is used as it stands, so a change to write_book or to the word count
    // takes effect only once that file is deleted.
    if (!fs::exists(docx)) {
        write_book(md, png, words);
        std::string cmd = "cd '" + out_dir.string() + "' && pandoc -f markdown -t docx -o book.docx book.md";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "import-doc: pandoc could not make the book\n");
            return 1;
        }
    }
    const std::string bytes = read_all(docx);

    std::vector<double> ours, theirs;
    std::size_t body_size = 0;
    for (int run = 0; run < 3; ++run) {
        // Each run gets an empty project folder, made and removed outside the timed span.
        const fs::path root = out_dir / ("project-" + std::to_string(run));
        fs::remove_all(root);
        fs::create_directories(root);
        // The DOCX is already in memory here, whereas pandoc's time includes starting the process
        // and reading the file.
        auto t0 = bench::Clock::now();
        auto converted = doc_import::convert_document(bytes, "book.docx");
        if (!converted) {
            std::fprintf(stderr, "import-doc: %s\n", converted.error.message.c_str());
            return 1;
        }
        std::vector<fs::path> written;
        if (auto err = doc_import::store_images(root, *converted.doc, written)) {
            std::fprintf(stderr, "import-doc: %s\n", err->message.c_str());
            return 1;
        }
        ours.push_back(bench::seconds_since(t0));
        body_size = converted.doc->body.size();
        fs::remove_all(root);
        double t = bench::run_quiet({"pandoc", "-f", "docx", "-t", "markdown", docx.string()});
        // A negative time marks a failed run and must not reach the median.
        if (t < 0) {
            std::fprintf(stderr, "import-doc: pandoc failed\n");
            return 1;
        }
        theirs.push_back(t);
    }
    const double a = bench::median(ours), b = bench::median(theirs);
    std::printf("import-doc docx %zu words (%zu KB file, %zu KB Markdown): %.3f s\n", words, bytes.size() / 1024,
                body_size / 1024, a);
    std::printf("import-doc pandoc -f docx -t markdown: %.3f s\n", b);
    // Below 1 means the import took less time than pandoc.
    std::printf("import-doc ratio vs pandoc: %.3f\n", a / b);
    return 0;
}
