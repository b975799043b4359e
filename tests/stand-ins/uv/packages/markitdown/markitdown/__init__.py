"""A small stand-in for the MarkItDown converter, for tests where the real one cannot be installed.

It has the converter's interface (MarkItDown().convert(source) returning a result with
text_content and title) and really converts a few formats, from a local file or an http(s) URL:
plain text as it is, HTML to Markdown with the page title, CSV to a Markdown table. Anything else,
or bytes that are not UTF-8, raises, so the run ends with a traceback and status 1 as the real
converter does for a file it cannot read.
"""
import csv
import html.parser
import io
import os
import re
import urllib.parse
import urllib.request

__all__ = ["MarkItDown", "DocumentConverterResult", "UnsupportedFormatException", "FileConversionException"]


class MarkItDownException(Exception):
    pass


class UnsupportedFormatException(MarkItDownException):
    pass


class FileConversionException(MarkItDownException):
    pass


class DocumentConverterResult:
    def __init__(self, markdown, title=None):
        self.markdown = markdown
        self.title = title

    @property
    def text_content(self):
        return self.markdown


class _HtmlToMarkdown(html.parser.HTMLParser):
    BLOCKS = {"p", "div", "section", "article", "ul", "ol", "table", "tr", "br", "hr"}

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.out = []
        self.title = None
        self._in_title = False
        self._skip = 0
        self._href = None

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self._skip += 1
        elif tag == "title":
            self._in_title = True
            self.title = ""
        elif len(tag) == 2 and tag[0] == "h" and tag[1] in "123456":
            self.out.append("\n\n" + "#" * int(tag[1]) + " ")
        elif tag == "li":
            self.out.append("\n- ")
        elif tag in ("strong", "b"):
            self.out.append("**")
        elif tag in ("em", "i"):
            self.out.append("*")
        elif tag == "a":
            self._href = dict(attrs).get("href")
            self.out.append("[")
        elif tag in self.BLOCKS:
            self.out.append("\n\n")

    def handle_endtag(self, tag):
        if tag in ("script", "style"):
            self._skip = max(0, self._skip - 1)
        elif tag == "title":
            self._in_title = False
        elif tag in ("strong", "b"):
            self.out.append("**")
        elif tag in ("em", "i"):
            self.out.append("*")
        elif tag == "a":
            self.out.append(f"]({self._href})" if self._href else "]")
            self._href = None
        elif tag in self.BLOCKS or (len(tag) == 2 and tag[0] == "h"):
            self.out.append("\n\n")

    def handle_data(self, data):
        if self._skip:
            return
        if self._in_title:
            self.title += data
            return
        self.out.append(re.sub(r"\s+", " ", data))

    def markdown(self):
        lines = [line.strip() for line in "".join(self.out).split("\n")]
        text = "\n".join(lines)
        while "\n\n\n" in text:
            text = text.replace("\n\n\n", "\n\n")
        return text.strip() + "\n"


def _html(text):
    parser = _HtmlToMarkdown()
    parser.feed(text)
    parser.close()
    title = parser.title.strip() if parser.title else None
    return DocumentConverterResult(parser.markdown(), title or None)


def _csv(text):
    rows = list(csv.reader(io.StringIO(text)))
    if not rows:
        return DocumentConverterResult("")
    width = max(len(r) for r in rows)
    rows = [r + [""] * (width - len(r)) for r in rows]
    cell = lambda v: v.replace("|", "\\|").replace("\n", " ")
    lines = ["| " + " | ".join(cell(v) for v in rows[0]) + " |", "| " + " | ".join(["---"] * width) + " |"]
    lines += ["| " + " | ".join(cell(v) for v in r) + " |" for r in rows[1:]]
    return DocumentConverterResult("\n".join(lines) + "\n")


def _plain(text):
    return DocumentConverterResult(text)


_CONVERTERS = {".html": _html, ".htm": _html, ".csv": _csv, ".txt": _plain, ".md": _plain, ".text": _plain}
_CONTENT_TYPES = {"text/html": ".html", "text/csv": ".csv", "text/plain": ".txt", "text/markdown": ".md"}


class MarkItDown:
    def __init__(self, **kwargs):
        pass

    def convert(self, source, **kwargs):
        if isinstance(source, str) and source.lower().startswith(("http://", "https://")):
            return self._convert_url(source)
        return self.convert_local(source)

    def convert_local(self, path):
        with open(path, "rb") as f:
            data = f.read()
        return self._convert_bytes(data, os.path.splitext(path)[1].lower(), os.path.basename(path))

    def _convert_url(self, url):
        with urllib.request.urlopen(url, timeout=60) as response:
            data = response.read()
            extension = _CONTENT_TYPES.get(response.headers.get_content_type())
        if extension is None:
            extension = os.path.splitext(urllib.parse.urlsplit(url).path)[1].lower()
        return self._convert_bytes(data, extension, url)

    def _convert_bytes(self, data, extension, name):
        converter = _CONVERTERS.get(extension)
        if converter is None:
            raise UnsupportedFormatException(
                f"Could not convert '{name}' to Markdown. The format '{extension or 'unknown'}' is not supported."
            )
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise FileConversionException(f"Could not convert '{name}' to Markdown: {e}") from e
        return converter(text)
