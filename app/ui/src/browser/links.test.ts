import { describe, expect, it } from "vitest";
import { addressFor, searchUrl } from "./address";
import { detectLinks, linkPieces, trimTrailing } from "./links";

const urls = (t: string) => detectLinks(t).map((l) => l.url);

describe("detectLinks", () => {
  it.each([
    ["see https://example.com/a?b=1.", ["https://example.com/a?b=1"]],
    ["bare https:// scheme", []],
    ['"http://x.org/q"', ["http://x.org/q"]],
    ["(see example.com).", ["https://example.com"]],
    ["(https://en.wiki.org/Foo_(bar))", ["https://en.wiki.org/Foo_(bar)"]],
    ["[link](https://a.dev/x)", ["https://a.dev/x"]],
    ["visit www.example.org, now", ["https://www.example.org"]],
    ["www. alone", []],
    ["mail me@www.example.com", []],
    ["open notes.md or readme.txt", []],
    ["run main.py then index.ts", []],
    ["example.dev alone needs a path", []],
    ["example.dev/docs has one", ["https://example.dev/docs"]],
    ["bbc.co.uk news", ["https://bbc.co.uk"]],
    ["foo.uk without path", []],
    ["localhost:3000 is not a domain", []],
    ["api.example.io:8080/health", ["https://api.example.io:8080/health"]],
    ["a.io is too short a label", []],
    ["path/example.com is not at a start", []],
    ["example.com.evil should not be cut", []],
    ["two: a.example.com and https://b.net/", ["https://a.example.com", "https://b.net/"]],
    ["shop.example.tw/x", ["https://shop.example.tw/x"]],
  ])("%j", (text, want) => expect(urls(text)).toEqual(want));

  it("lets the earlier detector win at one start and drops overlaps", () => {
    const ls = detectLinks("www.example.com/x");
    expect(ls).toHaveLength(1);
    expect(ls[0]).toMatchObject({ start: 0, end: 17, url: "https://www.example.com/x" });
  });

  it("trims punctuation and unbalanced brackets only", () => {
    expect(trimTrailing("a.com/x)].,;:!?")).toBe("a.com/x");
    expect(trimTrailing("a.com/(x)")).toBe("a.com/(x)");
    expect(trimTrailing("a.com/[x]]")).toBe("a.com/[x]");
  });

  it("cuts a text into plain runs and links", () => {
    expect(linkPieces("go to example.com now")).toEqual([{ text: "go to " }, { text: "example.com", url: "https://example.com" }, { text: " now" }]);
  });
});

describe("addressFor", () => {
  it.each([
    ["", null],
    ["   ", null],
    ["localhost:3000/app", "http://localhost:3000/app"],
    ["localhost.", "http://localhost."],
    ["LOCALHOST", "http://LOCALHOST"],
    ["127.0.0.1:8080", "http://127.0.0.1:8080"],
    ["300.1.1.1", searchUrl("300.1.1.1")],
    ["1.2.3", searchUrl("1.2.3")],
    ["example.dev", "https://example.dev"],
    ["example.com", "https://example.com"],
    ["notes.md", "https://notes.md"],
    ["https://example.com/x", "https://example.com/x"],
    ["[::1]:8080/x", "http://[::1]:8080/x"],
    ["::1", "http://[::1]"],
    ["fe80::1", "http://[fe80::1]"],
    ["hello world", "https://www.google.com/search?q=hello+world"],
    ["rust async", "https://www.google.com/search?q=rust+async"],
    ["what? & why", "https://www.google.com/search?q=what%3F+%26+why"],
    ["justaword", "https://www.google.com/search?q=justaword"],
    ["a:b:c", searchUrl("a:b:c")],
  ])("%j → %s", (typed, want) => expect(addressFor(typed)).toBe(want));
});
