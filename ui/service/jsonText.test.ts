import { describe, expect, it } from "vitest";
import { plainDecimal, readJson, toPlain, writeJson } from "./jsonText";

describe("readJson and writeJson", () => {
  it.each([
    ["names that look like whole numbers keep their place", '{"b":1,"10":2,"a":{"2":3,"1":4}}'],
    ["number texts stay as written", '[1.0,12345678901234567890,1e400,-0,2E-3,0.10]'],
    ["texts, escapes and the three words", '{"s":"a\\"b\\\\c\\u00e9\\n","t":true,"f":false,"n":null}'],
    ["empty containers", '{"o":{},"l":[]}'],
    ["a member named __proto__", '{"__proto__":{"x":1}}'],
  ])("%s", (_label, text) => {
    expect(writeJson(readJson(text))).toBe(text.replace("\\u00e9", "é"));
  });

  it("keeps a name given twice at its first place with its last value, as JSON.parse does", () => {
    const text = '{"a":1,"b":2,"a":3}';
    expect(writeJson(readJson(text))).toBe('{"a":3,"b":2}');
    expect(toPlain(readJson(text))).toEqual(JSON.parse(text));
  });

  it("writes the two-space layout of JSON.stringify for read and plain values alike", () => {
    const plain = { a: [1, { b: null }], c: {}, d: [], e: "x", skipped: undefined };
    expect(writeJson(plain, { indent: "  " })).toBe(JSON.stringify(plain, null, 2));
    expect(writeJson(readJson(JSON.stringify(plain)), { indent: "  " })).toBe(JSON.stringify(plain, null, 2));
  });

  it.each(["", " ", "{", "[1,]", '{"a":1,}', "01", "1.", ".5", "+1", "NaN", "'a'", '"\u0001"', '"\\x41"', "tru", "nul", "[1] 2", '{"a" 1}', "{1:2}"])(
    "refuses %j as JSON.parse does",
    (text) => {
      expect(() => JSON.parse(text)).toThrow(SyntaxError);
      expect(() => readJson(text)).toThrow(SyntaxError);
    },
  );

  it("reads as JSON.parse reads", () => {
    const text = ' { "n" : -12.5e+2 , "l" : [ true , null , "\\ud83d\\ude00" ] } ';
    expect(toPlain(readJson(text))).toEqual(JSON.parse(text));
  });
});

describe("plainDecimal", () => {
  it.each([
    ["1000", "1000"],
    ["12345678901234567890", "12345678901234567890"],
    ["1e3", "1000"],
    ["1E+3", "1000"],
    ["1.50", "1.5"],
    ["1.0", "1"],
    ["0.10", "0.1"],
    ["-0", "0"],
    ["-0.0e5", "0"],
    ["0e-9", "0"],
    ["2E-3", "0.002"],
    ["-1.5e+1", "-15"],
    ["12.345e1", "123.45"],
    ["0.0012e2", "0.12"],
    ["1e+21", "1000000000000000000000"],
    ["5e-324", "0." + "0".repeat(323) + "5"],
    ["1e400", "1" + "0".repeat(400)],
    ["1e401", "1e401"],
    ["1e-402", "1e-402"],
    ["1e99999999999999999999", "1e99999999999999999999"],
  ])("writes %s as %s", (text, plain) => {
    expect(plainDecimal(text)).toBe(plain);
  });

  it("writes every number of a value in plain decimal when asked, and only then", () => {
    const value = readJson('{"a":[1e3,-0],"b":1.50}');
    expect(writeJson(value)).toBe('{"a":[1e3,-0],"b":1.50}');
    expect(writeJson(value, { plainNumbers: true })).toBe('{"a":[1000,0],"b":1.5}');
    expect(writeJson({ big: 1e21, small: 1e-7 }, { plainNumbers: true })).toBe('{"big":1000000000000000000000,"small":0.0000001}');
  });
});
