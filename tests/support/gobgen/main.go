// Command gobgen writes the binary value stream fixtures of the encode and
// qelinfo tests with Go's own encoding/gob, and checks that streams written by
// our encoder decode with Go's decoder.
//
//	go run . gen ../../shared/fixtures/gob   # refresh the fixtures
//	go run . verify DIR                      # decode the files our tests wrote
//
// Each fixture is written by a fresh process, so type identifiers start at 65
// as they do for a fresh peer.
package main

import (
	"bytes"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"os/exec"
	"path/filepath"
	"reflect"
	"sort"
	"time"

	"gobgen/geoip2"
	"gobgen/osm"
	"gobgen/qelcloud"
	"gobgen/qelinfo"
	"gobgen/uuid"
)

// ---- records used only by the fixtures ----

type Pair struct {
	ID    string
	Count int64
}

type Inner struct {
	N int64
	T string
}

type Edge struct {
	I8     int8
	I16    int16
	I32    int32
	I64    int64
	U8     uint8
	U16    uint16
	U32    uint32
	U64    uint64
	F32    float32
	F64    float64
	B      bool
	S      string
	Raw    []byte
	Ints   []int64
	Strs   []string
	Empty  []string
	Arr    [3]uint8
	Inner  Inner
	Items  []Inner
	PInner *Inner
	C      complex128
}

type Maps struct {
	M      map[string]int64
	Nested map[int64][]string
	Empty  map[string]bool
}

type Node struct {
	V    int64
	Kids []Node
}

type WithIface struct {
	Name string
	Any  interface{}
	List []interface{}
	Tail int64
}

// A newer account record: extra fields the sensor does not know.
type QelInfoExtra struct {
	QelID   string
	Extra   map[string][]int64
	Deep    Edge
	Flag    bool
	Any     interface{}
	Owners  []string
	Readers []string
}

type Other struct {
	Foo string
	Bar int64
}

// ---- fixture values (the C++ tests hold the same values) ----

func strp(s string) *string { return &s }
func i64p(i int64) *int64   { return &i }

func qelInfoValue() *qelinfo.QelInfo {
	exp := time.Date(2025, 6, 1, 12, 30, 45, 123456789, time.UTC)
	id := uuid.UUID{0x01, 0x8f, 0x3c, 0x2a, 0x7b, 0x10, 0x7c, 0xde, 0x9a, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd}
	return &qelinfo.QelInfo{
		QelID:   "qel-7f3a",
		Name:    "Kitchen sensor",
		Owners:  []string{"user-1", "user-2"},
		Readers: []string{"user-2", "user-3"},
		Links: []qelinfo.OrganizationDeviceLink{
			{
				Relationship: "member",
				ExpirationTS: &exp,
				Metadata:     qelinfo.OrganizationDeviceMetadata{InviteID: &id},
				Organization: qelinfo.DeviceLinkOrganization{
					OrganizationID: "org-1", Name: "Acme", IconImageURL: strp("https://example.com/a.png"),
					BandwidthTier: "pro", BandwidthGroup: "eu",
				},
				Invite: &qelinfo.DeviceLinkOrganizationInvite{ID: "inv-1", Name: "Welcome", Description: "Join us"},
			},
			{
				Relationship: "guest",
				Organization: qelinfo.DeviceLinkOrganization{OrganizationID: "org-2", Name: "Beta"},
			},
		},
		BandwidthTier:  "community",
		BandwidthGroup: "default",
	}
}

func webAuthValue() qelcloud.WebAuthResponse {
	return qelcloud.WebAuthResponse{
		URL:        "https://link.example.com/d/abc",
		Expiration: 1767225600,
		QRCode:     "█▀▀█\n█▄▄█\n",
	}
}

func geoValue() osm.GeoWanPayload {
	return osm.GeoWanPayload{
		GeoIP2ISP: geoip2.ISP{
			AutonomousSystemNumber: 64512, AutonomousSystemOrganization: "Example AS",
			ISP: "Example ISP", Organization: "Example Org",
		},
		CountryCode: "DE",
		Latitude:    52.52,
		Longitude:   13.405,
		GeoResults: []osm.AddressDetails{
			{PlaceID: 123, OSMID: 456, OSMType: "relation", Class: "boundary", Type: "administrative",
				AdminLevel: i64p(4), RankAddress: 8, LocalName: "Berlin", FullName: "Berlin, Germany",
				NominatimType: "state", IsAddress: true, ISOCode: "DE-BE", Latitude: 52.5, Longitude: 13.4},
			{PlaceID: -1, LocalName: "Deutschland", NominatimType: "country", ISOCode: "DE"},
		},
	}
}

func edgeValue() Edge {
	return Edge{
		I8: math.MinInt8, I16: math.MinInt16, I32: math.MinInt32, I64: math.MinInt64,
		U8: math.MaxUint8, U16: math.MaxUint16, U32: math.MaxUint32, U64: math.MaxUint64,
		F32: -1.5, F64: 17.0, B: true, S: "héllo",
		Raw:    []byte{0, 1, 2, 255},
		Ints:   []int64{0, -1, 64, -65, math.MaxInt64},
		Strs:   []string{"", "a"},
		Arr:    [3]uint8{0, 128, 255},
		Items:  []Inner{{N: 1}, {T: "x"}},
		PInner: &Inner{N: -5},
		C:      complex(1.5, -2),
	}
}

func mapsValue() Maps {
	return Maps{
		M:      map[string]int64{"a": 1, "b": -2},
		Nested: map[int64][]string{7: {"x", "y"}, -3: nil},
		Empty:  map[string]bool{},
	}
}

func treeValue() Node {
	return Node{V: 1, Kids: []Node{{V: 2}, {V: 3, Kids: []Node{{V: 4}}}}}
}

func bytesOf(n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i % 251)
	}
	return b
}

// ---- generation ----

var fixtures = map[string]func() any{
	"pair":          func() any { return Pair{ID: "a1", Count: 3} },
	"qelinfo":       func() any { return qelInfoValue() },
	"webauth":       func() any { return webAuthValue() },
	"geo":           func() any { return geoValue() },
	"edge":          func() any { return edgeValue() },
	"edge_zero":     func() any { return Edge{} },
	"maps":          func() any { return mapsValue() },
	"tree":          func() any { return treeValue() },
	"bytes_0":       func() any { return []byte{} },
	"bytes_3":       func() any { return []byte("abc") },
	"bytes_125":     func() any { return bytesOf(125) },
	"bytes_126":     func() any { return bytesOf(126) },
	"bytes_127":     func() any { return bytesOf(127) },
	"bytes_300":     func() any { return bytesOf(300) },
	"time_utc":      func() any { return time.Date(2025, 6, 1, 12, 30, 45, 123456789, time.UTC) },
	"time_offset":   func() any { return time.Date(2024, 2, 29, 23, 59, 59, 0, time.FixedZone("", 2*3600)) },
	"time_v2":       func() any { return time.Date(1900, 1, 1, 0, 0, 0, 5, time.FixedZone("", -(3600+30))) },
	"time_zero":     func() any { return time.Time{} },
	"nomatch":       func() any { return Other{Foo: "x", Bar: 1} },
	"qelinfo_extra": func() any { return qelInfoExtraValue() },
	"iface":         func() any { return ifaceValue() },
	"iface_flush":   func() any { return ifaceFlushValue() },
}

func qelInfoExtraValue() QelInfoExtra {
	return QelInfoExtra{
		QelID: "qel-new", Extra: map[string][]int64{"k": {1, 2}}, Deep: edgeValue(), Flag: true,
		Any: Inner{N: 9, T: "z"}, Owners: []string{"o"}, Readers: []string{"r"},
	}
}

func ifaceValue() WithIface {
	return WithIface{
		Name: "n",
		Any:  Inner{N: 7, T: "i"},
		List: []interface{}{nil, int64(3), "x", Inner{N: 1}},
		Tail: 42,
	}
}

// A list of interfaces whose first element's type is described inside the
// value: the peer's writer ends the message there, and the remaining
// elements (more than the bytes left in that message) follow in the next.
func ifaceFlushValue() WithIface {
	list := []interface{}{Inner{N: 1, T: "first"}}
	for i := int64(0); i < 100; i++ {
		list = append(list, i)
	}
	return WithIface{Name: "flush", List: list, Tail: 7}
}

func encodeOne(name string) ([]byte, error) {
	gob.Register(Inner{})
	mk, ok := fixtures[name]
	if !ok {
		return nil, fmt.Errorf("unknown fixture %q", name)
	}
	var buf bytes.Buffer
	if err := gob.NewEncoder(&buf).Encode(mk()); err != nil {
		return nil, err
	}
	return buf.Bytes(), nil
}

func gen(dir string) error {
	if err := os.MkdirAll(dir, 0o755); err != nil {
		return err
	}
	self, err := os.Executable()
	if err != nil {
		return err
	}
	names := make([]string, 0, len(fixtures))
	for n := range fixtures {
		names = append(names, n)
	}
	sort.Strings(names)
	for _, n := range names {
		out, err := exec.Command(self, "one", n).Output()
		if err != nil {
			return fmt.Errorf("%s: %w", n, err)
		}
		if err := os.WriteFile(filepath.Join(dir, n+".gob"), out, 0o644); err != nil {
			return err
		}
	}
	// A reply whose byte string comes after descriptions of other types.
	pair, err := exec.Command(self, "one", "pair").Output()
	if err != nil {
		return err
	}
	abc, err := exec.Command(self, "one", "bytes_3").Output()
	if err != nil {
		return err
	}
	descs := pair[:len(pair)-10] // drop the 10-byte value message
	return os.WriteFile(filepath.Join(dir, "bytes_after_types.gob"), append(append([]byte{}, descs...), abc...), 0o644)
}

// ---- verification of streams our encoder wrote ----

func decodeFile(path string, into any) error {
	data, err := os.ReadFile(path)
	if err != nil {
		return err
	}
	return gob.NewDecoder(bytes.NewReader(data)).Decode(into)
}

func sameJSON(a, b any) bool {
	x, err1 := json.Marshal(a)
	y, err2 := json.Marshal(b)
	return err1 == nil && err2 == nil && bytes.Equal(x, y)
}

func verify(dir string) int {
	gob.Register(Inner{})
	passed, failed := 0, 0
	check := func(name string, ok bool, err error) {
		switch {
		case err != nil:
			fmt.Printf("FAIL %s: %v\n", name, err)
			failed++
		case !ok:
			fmt.Printf("FAIL %s: value differs\n", name)
			failed++
		default:
			fmt.Printf("ok   %s\n", name)
			passed++
		}
	}
	// Go's bytes come from a fresh process, where type identifiers start at 65.
	self, _ := os.Executable()
	sameBytes := func(name string) bool {
		ours, err1 := os.ReadFile(filepath.Join(dir, name+".gob"))
		goes, err2 := exec.Command(self, "one", name).Output()
		return err1 == nil && err2 == nil && bytes.Equal(ours, goes)
	}
	{
		var v Pair
		err := decodeFile(filepath.Join(dir, "pair.gob"), &v)
		check("pair", v == Pair{ID: "a1", Count: 3} && sameBytes("pair"), err)
	}
	{
		var v qelinfo.QelInfo
		err := decodeFile(filepath.Join(dir, "qelinfo.gob"), &v)
		check("qelinfo", sameJSON(&v, qelInfoValue()), err)
	}
	{
		var v qelcloud.WebAuthResponse
		err := decodeFile(filepath.Join(dir, "webauth.gob"), &v)
		check("webauth", v == webAuthValue(), err)
	}
	{
		var v osm.GeoWanPayload
		err := decodeFile(filepath.Join(dir, "geo.gob"), &v)
		check("geo", reflect.DeepEqual(v, geoValue()), err)
	}
	{
		var v Edge
		err := decodeFile(filepath.Join(dir, "edge.gob"), &v)
		check("edge", reflect.DeepEqual(v, edgeValue()), err)
	}
	{
		var v Maps
		err := decodeFile(filepath.Join(dir, "maps.gob"), &v)
		want := mapsValue()
		want.Nested[-3] = nil
		ok := reflect.DeepEqual(v.M, want.M) && len(v.Nested) == 2 &&
			reflect.DeepEqual(v.Nested[7], want.Nested[7]) && len(v.Nested[-3]) == 0 && len(v.Empty) == 0
		check("maps", ok, err)
	}
	{
		var v Node
		err := decodeFile(filepath.Join(dir, "tree.gob"), &v)
		check("tree", reflect.DeepEqual(v, treeValue()), err)
	}
	for _, n := range []int{0, 3, 125, 126, 127, 300} {
		name := fmt.Sprintf("bytes_%d", n)
		var v []byte
		err := decodeFile(filepath.Join(dir, name+".gob"), &v)
		want := bytesOf(n)
		if n == 3 {
			want = []byte("abc")
		}
		check(name, bytes.Equal(v, want) && sameBytes(name), err)
	}
	for _, name := range []string{"time_utc", "time_offset", "time_v2"} {
		var v time.Time
		err := decodeFile(filepath.Join(dir, name+".gob"), &v)
		want := fixtures[name]().(time.Time)
		_, off1 := v.Zone()
		_, off2 := want.Zone()
		// Go's Time reader adds the seconds byte of a version-2 zone as
		// unsigned, so a negative offset with seconds reads back wrong even
		// from Go's own bytes; the bytes themselves are compared instead.
		sameZone := off1 == off2 || (name == "time_v2" && sameBytes(name))
		check(name, v.Equal(want) && sameZone && sameBytes(name), err)
	}
	fmt.Printf("%d passed, %d failed\n", passed, failed)
	if failed > 0 {
		return 1
	}
	return 0
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: gobgen gen DIR | verify DIR")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "one":
		out, err := encodeOne(os.Args[2])
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		os.Stdout.Write(out)
	case "gen":
		if err := gen(os.Args[2]); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
	case "verify":
		os.Exit(verify(os.Args[2]))
	default:
		fmt.Fprintln(os.Stderr, "unknown mode", os.Args[1])
		os.Exit(2)
	}
}
