// Package osm mirrors the cloud's geo-IP answer.
package osm

import "gobgen/geoip2"

type GeoWanPayload struct {
	GeoIP2ISP   geoip2.ISP
	CountryCode string
	Latitude    float64
	Longitude   float64
	GeoResults  []AddressDetails
}

type AddressDetails struct {
	PlaceID       int64
	OSMID         int64
	OSMType       string
	Class         string
	Type          string
	AdminLevel    *int64
	RankAddress   int64
	LocalName     string
	FullName      string
	HouseNumber   string
	NominatimType string
	IsAddress     bool
	ISOCode       string
	Latitude      float64
	Longitude     float64
}
