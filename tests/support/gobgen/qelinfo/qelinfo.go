// Package qelinfo mirrors the account-information records as the cloud sends them.
package qelinfo

import (
	"sync"
	"time"

	"gobgen/uuid"
)

type QelMemberType string
type BandwidthTierType string

type QelInfo struct {
	QelID          string                   `json:"qel_id"`
	Name           string                   `json:"name"`
	Owners         []string                 `json:"owners"`
	Readers        []string                 `json:"readers"`
	Links          []OrganizationDeviceLink `json:"links,omitempty"`
	BandwidthTier  BandwidthTierType        `json:"bandwidth_tier"`
	BandwidthGroup string                   `json:"bandwidth_group"`

	mu      sync.RWMutex
	members map[string]QelMemberType
}

type OrganizationDeviceLink struct {
	Relationship string                        `json:"relationship"`
	ExpirationTS *time.Time                    `json:"expiration_ts,omitempty"`
	Metadata     OrganizationDeviceMetadata    `json:"metadata"`
	Organization DeviceLinkOrganization        `json:"organization"`
	Invite       *DeviceLinkOrganizationInvite `json:"invite,omitempty"`
}

type OrganizationDeviceMetadata struct {
	InviteID *uuid.UUID `json:"invite_id,omitempty"`
}

type DeviceLinkOrganization struct {
	OrganizationID string            `json:"organization_id"`
	Name           string            `json:"name"`
	IconImageURL   *string           `json:"icon_image_url,omitempty"`
	BandwidthTier  BandwidthTierType `json:"bandwidth_tier"`
	BandwidthGroup string            `json:"bandwidth_group"`
}

type DeviceLinkOrganizationInvite struct {
	ID           string  `json:"id"`
	Name         string  `json:"name"`
	Description  string  `json:"description,omitempty"`
	IconImageURL *string `json:"icon_image_url,omitempty"`
}
