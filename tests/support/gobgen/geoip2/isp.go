// Package geoip2 mirrors the ISP record of a GeoIP2 ISP database.
package geoip2

type ISP struct {
	AutonomousSystemNumber       uint32
	AutonomousSystemOrganization string
	ISP                          string
	Organization                 string
	MobileCountryCode            string
	MobileNetworkCode            string
}
