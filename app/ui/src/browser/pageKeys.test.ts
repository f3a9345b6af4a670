import { describe, expect, it } from "vitest";
import { keyText, modifiers } from "./pageKeys";
import { openRefusalText } from "./texts";

describe("the dock's page", () => {
  it.each([
    [{ key: "a", ctrlKey: false, metaKey: false, altKey: false }, "a"],
    [{ key: "A", ctrlKey: false, metaKey: false, altKey: false }, "A"],
    [{ key: "é", ctrlKey: false, metaKey: false, altKey: false }, "é"],
    [{ key: "😀", ctrlKey: false, metaKey: false, altKey: false }, "😀"],
    [{ key: "Enter", ctrlKey: false, metaKey: false, altKey: false }, "\r"],
    [{ key: "a", ctrlKey: true, metaKey: false, altKey: false }, ""],
    [{ key: "Backspace", ctrlKey: false, metaKey: false, altKey: false }, ""],
    [{ key: "ArrowLeft", ctrlKey: false, metaKey: false, altKey: false }, ""],
  ])("a key %o types %j", (e, text) => expect(keyText(e)).toBe(text));

  it("sends the modifiers as DevTools' bits", () => {
    expect(modifiers({ altKey: true, ctrlKey: false, metaKey: false, shiftKey: true })).toBe(9);
    expect(modifiers({ altKey: false, ctrlKey: true, metaKey: true, shiftKey: false })).toBe(6);
  });

  it("says why an address was refused", () => {
    expect(openRefusalText("ownOrigin", "http://127.0.0.1:4000/")).toBe("http://127.0.0.1:4000/ was not opened: it is Quorrin's own address, which its browser never loads.");
    expect(openRefusalText("unsafeScheme", "file:///etc")).toMatch(/only web addresses/);
    expect(openRefusalText("somethingNew", "https://a.com/")).toBe("https://a.com/ was not opened (somethingNew).");
  });
});
